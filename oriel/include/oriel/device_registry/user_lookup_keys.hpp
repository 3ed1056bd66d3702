#pragma once

// UserLookupKeys: the device-registry keys of one user as the LID-PN cache knows them now.
// A user known by both identifiers has its LID as the canonical key and its phone number
// as the alternate; an unknown user has its own text alone. Keys are bare user texts,
// compared byte for byte.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::device_registry {

class UserLookupKeys {
 public:
  enum class Kind : std::uint8_t { LidWithPn, PnWithLid, Unknown };

  // One or two keys, canonical first.
  struct KeyList {
    std::array<std::string_view, 2> keys;
    std::size_t count = 0;
    const std::string_view* begin() const { return keys.data(); }
    const std::string_view* end() const { return keys.data() + count; }
    std::size_t size() const { return count; }
  };

  static UserLookupKeys lid_with_pn(std::string lid, std::string pn) {
    return UserLookupKeys(Kind::LidWithPn, std::move(lid), std::move(pn));
  }
  static UserLookupKeys pn_with_lid(std::string lid, std::string pn) {
    return UserLookupKeys(Kind::PnWithLid, std::move(lid), std::move(pn));
  }
  static UserLookupKeys unknown(std::string user) { return UserLookupKeys(Kind::Unknown, std::move(user), {}); }

  Kind kind() const { return kind_; }
  // The LID of a two-key value, the user of an Unknown one. Records are written under it.
  std::string_view canonical_key() const { return first_; }
  // The phone number of a two-key value.
  std::optional<std::string_view> phone_key() const {
    if (kind_ == Kind::Unknown) return std::nullopt;
    return std::string_view(pn_);
  }
  // LID then phone number, or the user alone: the order every read tries.
  KeyList all_keys() const {
    if (kind_ == Kind::Unknown) return KeyList{{first_, {}}, 1};
    return KeyList{{first_, pn_}, 2};
  }
  // The four Signal address forms: (pn, user server), (lid, LID server), (pn, hosted),
  // (lid, hosted LID); an Unknown user stands in all four.
  std::array<std::pair<std::string_view, oriel_binary::Server>, 4> signal_namespaces() const;

  // `LidWithPn { lid: "L", pn: "…" }`, `PnWithLid { … }` or `Unknown { user: "…" }`,
  // texts quoted and escaped; phone numbers and unknown users appear as their per-process
  // tokens, so the text may go into a log line.
  std::string debug_text() const;

  friend bool operator==(const UserLookupKeys&, const UserLookupKeys&) = default;

 private:
  UserLookupKeys(Kind k, std::string first, std::string pn) : kind_(k), first_(std::move(first)), pn_(std::move(pn)) {}
  Kind kind_;
  std::string first_;  // lid, or the unknown user
  std::string pn_;
};

// The keys of a user text: read as a LID first (LidWithPn), then as a phone number
// (PnWithLid), else Unknown.
boost::asio::awaitable<UserLookupKeys> resolve_lookup_keys(std::shared_ptr<const lid_pn_cache::LidPnCache> cache,
                                                           std::string user);
// By the JID's server: a phone-number JID is read as a phone number only, a LID JID as a
// LID only, any other JID's user as resolve_lookup_keys does.
boost::asio::awaitable<UserLookupKeys> resolve_lookup_keys_for_jid(std::shared_ptr<const lid_pn_cache::LidPnCache> cache,
                                                                   oriel_binary::Jid jid);

}  // namespace oriel::device_registry
