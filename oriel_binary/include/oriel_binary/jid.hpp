// Jid, JidRef and Server: the address type of every stanza, with its text form
// user[.agent][:device]@server, its parser, predicates, equality and hashing.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "oriel_binary/compact_string.hpp"
#include "oriel_binary/expected.hpp"
#include "oriel_binary/int_parse.hpp"
#include "oriel_binary/node_str.hpp"
#include "oriel_binary/servers.hpp"

namespace oriel_binary {

// The twelve server kinds; the number is the kind's value and its order in every table.
enum class Server : std::uint8_t {
  Pn = 0,
  Lid = 1,
  Group = 2,
  Broadcast = 3,
  Newsletter = 4,
  Hosted = 5,
  HostedLid = 6,
  Messenger = 7,
  Interop = 8,
  Bot = 9,
  Legacy = 10,
  Call = 11,
};
inline constexpr std::size_t kServerCount = 12;

// The exact lower-case text of a kind.
std::string_view server_text(Server s) noexcept;
// Pn, Lid, Hosted and HostedLid never show an agent.
constexpr bool is_agentless(Server s) noexcept {
  return s == Server::Pn || s == Server::Lid || s == Server::Hosted || s == Server::HostedLid;
}
// The kind whose text equals `text` exactly (case-sensitive).
std::optional<Server> server_parse_known(std::string_view text) noexcept;

class JidError {
 public:
  enum class Kind : std::uint8_t { InvalidFormat, Parse };
  static JidError invalid_format(std::string message) {
    return JidError(Kind::InvalidFormat, std::move(message), IntErrorKind::Empty);
  }
  static JidError parse(IntErrorKind k) { return JidError(Kind::Parse, {}, k); }

  Kind kind() const noexcept { return kind_; }
  // The InvalidFormat message.
  const std::string& message() const noexcept { return message_; }
  IntErrorKind int_kind() const noexcept { return int_kind_; }
  // "Invalid JID format: {}" or "Failed to parse component: {}".
  std::string display() const;
  // Debug form, e.g. InvalidFormat("unknown server: foo").
  std::string debug() const;
  friend bool operator==(const JidError&, const JidError&) = default;

 private:
  JidError(Kind k, std::string m, IntErrorKind ik) : kind_(k), message_(std::move(m)), int_kind_(ik) {}
  Kind kind_;
  std::string message_;
  IntErrorKind int_kind_;
};

// Server::try_from: parse_known or InvalidFormat "unknown server: {}".
Expected<Server, JidError> server_try_from(std::string_view text);

// A 64-byte text buffer that refuses a write that would pass its end, keeping what it had.
class JidStackWriter {
 public:
  static constexpr std::size_t kCapacity = 64;
  bool write(std::string_view s) noexcept {
    if (s.size() > kCapacity - len_) return false;
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return true;
  }
  std::string_view view() const noexcept { return {buf_, len_}; }

 private:
  char buf_[kCapacity];
  std::size_t len_ = 0;
};

namespace detail {
// Decimal digits of v into the end of buf; returns the view of them.
inline std::string_view u32_digits(std::uint32_t v, char (&buf)[10]) noexcept {
  char* p = buf + 10;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return {p, static_cast<std::size_t>(buf + 10 - p)};
}
}  // namespace detail

// The one writer of the text form over a sink with `bool write(std::string_view)`.
// Stops at the first refused write and returns false.
template <class Sink>
bool write_jid_fallible(Sink& sink, std::string_view user, Server server, std::uint8_t agent,
                        std::uint16_t device) {
  std::string_view st = server_text(server);
  if (user.empty()) return sink.write(st);
  if (!sink.write(user)) return false;
  char buf[10];
  if (agent != 0 && !is_agentless(server)) {
    if (!sink.write(".") || !sink.write(detail::u32_digits(agent, buf))) return false;
  }
  if (device != 0) {
    if (!sink.write(":") || !sink.write(detail::u32_digits(device, buf))) return false;
  }
  return sink.write("@") && sink.write(st);
}

// Appends the text form of the parts to `out`.
void push_jid_to_string(std::string_view user, Server server, std::uint8_t agent,
                        std::uint16_t device, std::string& out);

// An owned address. No combination of fields is rejected.
struct Jid {
  CompactString user;
  Server server = Server::Pn;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;

  Jid() = default;
  Jid(std::string_view u, Server s) : user(u), server(s) {}
  Jid(CompactString u, Server s, std::uint8_t a, std::uint16_t d, std::uint16_t i)
      : user(std::move(u)), server(s), agent(a), device(d), integrator(i) {}

  static Jid pn(std::string_view u) { return Jid(u, Server::Pn); }
  static Jid lid(std::string_view u) { return Jid(u, Server::Lid); }
  static Jid group(std::string_view u) { return Jid(u, Server::Group); }
  static Jid status_broadcast() { return Jid("status", Server::Broadcast); }

  // Parses the text form; fails only for an unknown server (see jid.cpp).
  static Expected<Jid, JidError> from_str(std::string_view text);

  Jid with_device(std::uint16_t d) const;
  // with_device, then moves between Pn/Hosted and Lid/HostedLid.
  Jid with_device_hosting(std::uint16_t d, bool hosted) const;
  // Agent and device 0: the account-level address.
  Jid to_non_ad() const;

  std::string_view user_view() const noexcept { return user.view(); }
  // The user text up to its first ':'.
  std::string_view user_base() const noexcept;
  bool is_status_broadcast() const noexcept;
  bool is_bot() const noexcept;
  bool is_same_user_as(const Jid& other) const noexcept { return user == other.user; }

  // The text form.
  std::string to_string() const;
  void push_to(std::string& out) const;
  // user@server without agent and device, sized exactly.
  std::string to_non_ad_string() const;
  // The same text as a shared immutable string.
  std::shared_ptr<const std::string> to_non_ad_arc_str() const;

  friend bool operator==(const Jid& a, const Jid& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const Jid& j);
  // The bytes the hash is fed, in order (see jid.cpp); std::hash uses them.
  std::size_t hash() const noexcept;
};

// A JID read from a frame: user borrowed or owned like a NodeStr.
struct JidRef {
  NodeStr user;
  Server server = Server::Pn;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;

  std::string_view user_view() const noexcept { return user.view(); }
  bool is_status_broadcast() const noexcept {
    return server == Server::Broadcast && user.view() == "status";
  }
  Jid to_owned() const {
    return Jid(user.to_compact_string(), server, agent, device, integrator);
  }
  std::string to_string() const;
  // True when `text` equals the text form, decided without building it.
  bool display_eq(std::string_view text) const noexcept;
  friend std::ostream& operator<<(std::ostream& os, const JidRef& j);
};

// Result of the allocation-free scan; views into the scanned text.
struct JidScan {
  enum class Status : std::uint8_t { Ok, NoScan, UnknownServer };
  Status status = Status::NoScan;
  std::string_view user;
  std::string_view server_text;
  Server server = Server::Pn;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
};
JidScan parse_jid_scan(std::string_view text) noexcept;

}  // namespace oriel_binary

template <>
struct std::hash<oriel_binary::Jid> {
  std::size_t operator()(const oriel_binary::Jid& j) const noexcept { return j.hash(); }
};
