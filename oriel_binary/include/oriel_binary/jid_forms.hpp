// Derived forms of a Jid: the JSON object, the redacted log form, the Signal protocol
// address, the participant-hash form and the own-devices destination text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "oriel_binary/expected.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel_binary {

// ---- JSON ----

// {"user":..,"server":..,"agent":..,"device":..,"integrator":..}, compact, in that order.
std::string jid_to_json(const Jid& jid);
void to_json(nlohmann::ordered_json& j, const Jid& jid);
void to_json(nlohmann::json& j, const Jid& jid);
// An object (members in any order, each of the five exactly once, others skipped) or an
// array of the five values. Duplicate members cannot be seen in an already parsed value;
// parse_jid_json checks them on the text.
Expected<Jid, std::string> jid_from_json(const nlohmann::json& value);
Expected<Jid, std::string> parse_jid_json(std::string_view text);
Expected<Server, std::string> server_from_json(const nlohmann::json& value);
// nlohmann adapters; they throw nlohmann::json::other_error with the reader's message.
void from_json(const nlohmann::json& j, Jid& jid);

// ---- Redaction ----

// A keyed 64-bit hash of `text` under a random key drawn once per process.
std::uint64_t observe_token(std::string_view text);

// Display adapter: the JID with phone-number users replaced by "pn#" and 16 hex digits of
// their token. `jid` must outlive it.
struct ObservedJid {
  const Jid& jid;
  std::string to_string() const;
};
std::ostream& operator<<(std::ostream& os, const ObservedJid& o);

// ---- Signal address ----

// Empties `buf` (storage kept) and writes the Signal name of `jid`: user, ":device" when
// not 0, "@", the server text with Pn written as the legacy user server. The agent and
// the integrator are never written. `Buf` offers clear(), push_str(text) and len(), as
// the Signal layer's address buffer does.
template <class Buf>
void write_signal_address_to(const Jid& jid, Buf& buf) {
  buf.clear();
  buf.push_str(jid.user.view());
  if (jid.device != 0) {
    char d[10];
    buf.push_str(":");
    buf.push_str(detail::u32_digits(jid.device, d));
  }
  buf.push_str("@");
  buf.push_str(jid.server == Server::Pn ? server_text(Server::Legacy) : server_text(jid.server));
}

// Rewrites `address` for `jid` in place, reusing its buffer and keeping its own device id
// ("name.device"). `Address` offers buf_mut(), set_name_len(n) and push_device_suffix(),
// as the Signal layer's ProtocolAddress does.
template <class Address>
void reset_protocol_address(const Jid& jid, Address& address) {
  write_signal_address_to(jid, address.buf_mut());
  address.set_name_len(address.buf_mut().len());
  address.push_device_suffix();
}

// A new address for `jid` with device id 0: the JID's own device is part of the name, so
// the text always ends in ".0".
template <class Address>
Address to_protocol_address(const Jid& jid) {
  Address a = Address::empty({});
  reset_protocol_address(jid, a);
  return a;
}

// ---- Participant hash ----

// user ".0" ":" device "@" server (the device also when 0); the server text alone for an
// empty user.
void push_phash_form_to(const Jid& jid, std::string& out);

// ---- Destination of a message copy sent to the account's own devices ----

// Appends to a growable byte vector and never refuses a write.
struct Utf8Sink {
  std::vector<std::uint8_t>& out;
  bool write(std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    return true;
  }
};

class JidDsmDestination {
 public:
  explicit JidDsmDestination(const Jid& jid) : jid_(jid) {}
  // Writes the text form piece by piece; stops at the first refused write.
  template <class Sink>
  bool write_into(Sink& sink) const {
    return write_jid_fallible(sink, jid_.user.view(), jid_.server, jid_.agent, jid_.device);
  }
  // Exact byte length of that text.
  std::size_t encoded_len() const noexcept;

 private:
  const Jid& jid_;
};

}  // namespace oriel_binary
