// The retry receipt: what the client sends a message's sender when it cannot decrypt the
// message (why, which attempt, and from the second attempt a fresh key bundle), and what it
// reads out of a peer's retry receipt before re-sending. Pure functions and plain values;
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::retry {

// Attempts per message: counts run 1 to kMaxRetryCount.
inline constexpr std::uint8_t kMaxRetryCount = 5;

// Why decryption failed; the value is the code sent in the receipt.
enum class RetryReason : std::uint8_t {
  UnknownError = 0,
  NoSession = 1,
  InvalidKey = 2,
  InvalidKeyId = 3,
  InvalidMessage = 4,
  InvalidSignature = 5,
  FutureMessage = 6,
  BadMac = 7,
  InvalidSession = 8,
  InvalidMsgKey = 9,
  BadBroadcastEphemeralSetting = 10,
  UnknownCompanionNoPrekey = 11,
  AdvFailure = 12,
  StatusRevokeDelay = 13,
};
std::string_view debug_name(RetryReason reason) noexcept;

// The material of the "keys" child.
struct RetryKeys {
  std::array<std::uint8_t, 32> identity_public{};
  std::uint32_t prekey_id = 0;
  std::array<std::uint8_t, 32> prekey_public{};
  std::uint32_t signed_prekey_id = 0;
  std::array<std::uint8_t, 32> signed_prekey_public{};
  std::vector<std::uint8_t> signed_prekey_signature;
  std::vector<std::uint8_t> device_identity;  // the encoded signed device identity
};

// "keys": type (0x05), identity, key {id, value}, skey {id, value, signature},
// device-identity, in that order. Ids are written as 3 bytes big-endian.
oriel_binary::Node build_retry_keys_node(const RetryKeys& keys);

// The "registration" child's bytes: 4 as a big-endian u32, 1 to 3 right-aligned; none for
// no child, no byte content, empty or longer content.
std::optional<std::uint32_t> extract_registration_id_from_node_ref(const oriel_binary::NodeRef& node);

// The retry counter's key: "{chat}:{id}:{sender}", chat and sender already resolved to the
// addresses they are encrypted under, so one peer shares one counter whatever addressing.
std::string make_retry_cache_key(const oriel_binary::Jid& chat, std::string_view message_id,
                                 const oriel_binary::Jid& sender);

// The keys bundle goes with attempts from the second on, and always to device 99 or the
// hosted servers.
bool retry_receipt_needs_keys(std::uint8_t count, const oriel_binary::Jid& to);

// The own account's addresses, each optional.
struct OwnAddresses {
  std::optional<oriel_binary::Jid> pn;
  std::optional<oriel_binary::Jid> lid;
  bool is_own_user(const oriel_binary::Jid& jid) const;
};

// The retry receipt for `info`: to, id, type "retry", [participant], [category],
// [recipient]; children retry {v, id, t, count, [error]}, registration and, when given, keys.
oriel_binary::Node build_retry_receipt_node(const oriel_core::types::MessageInfo& info, std::uint8_t count,
                                            RetryReason reason, std::uint32_t registration_id,
                                            const OwnAddresses& own, std::optional<oriel_binary::Node> keys);

// ---- a peer's retry receipt ----

// The "retry" child's id and count. Fails with "<retry> child missing from receipt" or
// "<retry> missing 'id' attribute"; a count that is absent or not an unsigned 8-bit
// decimal (a leading '+' allowed) reads as 1.
struct RetryRequest {
  std::string message_id;
  std::uint8_t count = 1;
};
std::expected<RetryRequest, oriel_core::Error> read_retry_request(const oriel_binary::NodeRef& receipt);

// A peer's key bundle, checked for shape. What needs the Signal store (registration
// change, the companion's identity check, installing it) is the caller's.
struct RetryKeyBundle {
  std::uint32_t registration_id = 0;
  std::array<std::uint8_t, 32> identity{};
  struct PreKey {
    std::uint32_t id = 0;
    std::array<std::uint8_t, 32> key{};
  };
  std::optional<PreKey> prekey;
  PreKey signed_prekey;
  std::array<std::uint8_t, 64> signature{};
  std::optional<std::vector<std::uint8_t>> device_identity;  // present with byte content
};
// Reads the receipt's "keys" child and "registration"; the first failing check names the
// fault ("<keys> child missing from retry receipt", "regular retry key bundle missing
// one-time prekey" unless `from_bot_primary`, "Invalid registration ID in retry receipt",
// "Missing identity key in retry receipt", "Missing signed prekey in retry receipt",
// "Invalid signature length", bad key lengths and unreadable key nodes).
std::expected<RetryKeyBundle, oriel_core::Error> read_retry_key_bundle(const oriel_binary::NodeRef& receipt,
                                                                       bool from_bot_primary);

}  // namespace oriel::retry
