// The usync request: one IQ through which the client asks the server about a list of
// users (device lists, LIDs, and through the same shape contact, status, picture,
// business, bot, username and feature data). Plain values, built per request; nothing
// here fails except the two text conversions used when reading answers. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "oriel/request/info_query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::usync {

enum class UsyncMode : std::uint8_t { Query = 0, Full = 1, Delta = 2 };
enum class UsyncContext : std::uint8_t { Interactive = 0, Background = 1, Message = 2, Voip = 3 };

enum class UsyncFeature : std::uint8_t {
  Document = 0,
  Encrypt = 1,
  EncryptBlist = 2,
  EncryptContact = 3,
  EncryptGroupGen2 = 4,
  EncryptImage = 5,
  EncryptLocation = 6,
  EncryptUrl = 7,
  EncryptV2 = 8,
  Voip = 9,
  MultiAgent = 10,
};

// The kind of a protocol as the answer's "result" element names it.
enum class UsyncProtocolKind : std::uint8_t {
  Feature = 0,
  Devices = 1,
  Contact = 2,
  Picture = 3,
  Status = 4,
  Business = 5,
  DisappearingMode = 6,
  Lid = 7,
  Bot = 8,
  Username = 9,
  TextStatus = 10,
};

// Wire texts; every value has one.
std::string_view to_text(UsyncMode mode) noexcept;
std::string_view to_text(UsyncContext context) noexcept;
std::string_view to_text(UsyncFeature feature) noexcept;
std::string_view to_text(UsyncProtocolKind kind) noexcept;

// The value with that exact wire text; any other text fails with
// "unknown UsyncFeature: {}" / "unknown UsyncProtocolKind: {}".
std::expected<UsyncFeature, oriel_core::Error> usync_feature_try_from(std::string_view text);
std::expected<UsyncProtocolKind, oriel_core::Error> usync_protocol_kind_try_from(std::string_view text);

// What the client already knows about one user's device list.
struct UsyncDeviceSyncHint {
  std::optional<std::int64_t> ts;
  std::optional<std::int64_t> expected_ts;
  std::optional<std::string> device_hash;

  UsyncDeviceSyncHint with_device_hash(std::string_view hash) && {
    device_hash = std::string(hash);
    return std::move(*this);
  }
};

// One entry of the request's user list; every field is optional.
struct UsyncUser {
  std::optional<UsyncDeviceSyncHint> device_hint;
  std::optional<std::vector<std::uint8_t>> tc_token;
  std::optional<oriel_binary::Jid> jid;
  std::optional<oriel_binary::Jid> pn_jid;
  std::optional<oriel_binary::Jid> lid;
  std::optional<std::string> contact;
  std::optional<std::string> persona_id;
  std::optional<std::string> username;
  std::optional<std::string> pin;
  std::optional<std::string> contact_type;
};

// One requested protocol. The alternatives are in the protocol's wire order.
class UsyncProtocol {
 public:
  struct Contact {
    bool lid_addressing = false;
  };
  struct Devices {};
  struct Status {};
  struct TextStatus {};
  struct DisappearingMode {};
  struct Business {};
  struct Picture {};
  struct Lid {};
  struct Username {};
  struct Bot {};
  struct Feature {
    std::vector<UsyncFeature> features;
  };
  using Variant = std::variant<Contact, Devices, Status, TextStatus, DisappearingMode, Business,
                               Picture, Lid, Username, Bot, Feature>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  UsyncProtocol(T&& v) : v_(std::forward<T>(v)) {}

  const Variant& value() const noexcept { return v_; }

  // The protocol's element inside the request's "query".
  oriel_binary::Node build_query_node() const;
  // The protocol's element inside one "user" element, or none.
  std::optional<oriel_binary::Node> build_user_node(const UsyncUser& user) const;

 private:
  Variant v_;
};

struct UsyncQuery {
  std::vector<UsyncProtocol> protocols;
  std::vector<UsyncUser> users;
  UsyncMode mode = UsyncMode::Query;
  UsyncContext context = UsyncContext::Interactive;

  // The "usync" element: sid, mode, context, index "0", last "true"; then "query" and
  // "list". A query is always a single, last page.
  oriel_binary::Node build_node(std::string_view sid) const;
  // The whole IQ: a "get" in namespace "usync" to the bare user server, holding the
  // "usync" element; no target, id or timeout of its own. Never fails.
  request::InfoQuery build_info_query(std::string_view sid) const;
};

// Known device-list hash and its timestamp per user account JID.
using DeviceHashes = std::unordered_map<oriel_binary::Jid, std::pair<std::string, std::int64_t>>;

// The device-list query: protocol devices, mode query, context message; one user per JID in
// account form, with a hint when `device_hashes` holds that account JID.
UsyncQuery device_list_query(const std::vector<oriel_binary::Jid>& jids, const DeviceHashes& device_hashes);
// The LID query: protocol lid, mode query, context background; one empty user per JID.
UsyncQuery lid_query(const std::vector<oriel_binary::Jid>& jids);

}  // namespace oriel::usync
