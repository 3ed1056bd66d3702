/*
 * Builds the retry receipt the client sends and parses the one a peer sends. On the way out, a key
 * bundle node is made first if the attempt or the target needs it, then handed to the receipt
 * builder, which places it last among the children. On the way in, the request and the key bundle
 * are read separately, and each reader stops at its first failed check. Both directions pack
 * integers big-endian and share no state, so what one side writes the matching reader here can
 * take apart.
 */
#include "retry/retry_receipt.hpp"
#include "receipt/receipt_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "prekeys/session_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "send/peer_send_port.hpp"
#include "message/recovered_message_port.hpp"
#include "groups/group_info_port.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "oriel/prekeys/key_nodes.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/int_parse.hpp"

namespace oriel::retry {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;
using oriel_binary::Server;
using oriel_core::Error;

namespace {

Node bytes_node(std::string_view tag, std::span<const std::uint8_t> bytes) {
  return NodeBuilder(tag).bytes(bytes).build();
}

// Null covers both a missing child and a child whose content is not bytes; callers report the two
// alike. Empty byte content is not null, so lengths are checked by the caller.
const std::span<const std::uint8_t>* child_bytes(const NodeRef& node, std::string_view tag) {
  const auto* child = node.get_optional_child(tag);
  return child != nullptr ? child->content_bytes() : nullptr;
}

// The length is checked before copying because the target array is fixed: 33 bytes for N = 32 is
// an error, neither cut short nor written past the end. `what` only names the field in the
// message.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, Error> exact_bytes(std::span<const std::uint8_t> bytes,
                                                              std::string_view what) {
  if (bytes.size() != N) {
    return std::unexpected(Error(fmt::format("bad key length for {}: {} bytes, expected {}", what, bytes.size(), N)));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A "key" or "skey" node: a 3-byte "id" and a "value".
std::expected<RetryKeyBundle::PreKey, Error> read_prekey_node(const NodeRef& node) {
  const auto* id = child_bytes(node, "id");
  if (id == nullptr || id->size() != 3) {
    return std::unexpected(Error(fmt::format("<{}> needs a 3-byte <id>", node.tag.view())));
  }
  const auto* value = child_bytes(node, "value");
  if (value == nullptr) return std::unexpected(Error(fmt::format("<{}> missing <value>", node.tag.view())));
  auto key = exact_bytes<32>(*value, node.tag.view());
  if (!key) return std::unexpected(std::move(key.error()));
  RetryKeyBundle::PreKey out;
  out.id = prekeys::decode_key_id(id->first<3>());
  out.key = *key;
  return out;
}

}  // namespace

// The table is indexed by the enum's value, so its order must follow RetryReason and a new reason
// needs an entry at the same position. Value 13 gives "StatusRevokeDelay"; 14 would fall past the
// end and read as "UnknownError".
std::string_view debug_name(RetryReason reason) noexcept {
  static constexpr std::string_view kNames[] = {
      "UnknownError",   "NoSession",   "InvalidKey",    "InvalidKeyId",
      "InvalidMessage", "InvalidSignature", "FutureMessage", "BadMac",
      "InvalidSession", "InvalidMsgKey", "BadBroadcastEphemeralSetting", "UnknownCompanionNoPrekey",
      "AdvFailure",     "StatusRevokeDelay"};
  const auto i = static_cast<std::size_t>(reason);
  return i < std::size(kNames) ? kNames[i] : std::string_view("UnknownError");
}

Node build_retry_keys_node(const RetryKeys& keys) {
  // Static because the span below takes its address as a one-byte buffer.
  static constexpr std::uint8_t kCurve25519 = 5;
  std::vector<Node> children;
  children.reserve(5);
  children.push_back(bytes_node("type", std::span<const std::uint8_t>(&kCurve25519, 1)));
  children.push_back(bytes_node("identity", keys.identity_public));
  const prekeys::OneTimePreKeyNode prekey{
      .public_key = {keys.prekey_public.begin(), keys.prekey_public.end()}, .id = keys.prekey_id};
  const prekeys::SignedPreKeyNode signed_prekey{
      .public_key = {keys.signed_prekey_public.begin(), keys.signed_prekey_public.end()},
      .signature = keys.signed_prekey_signature,
      .id = keys.signed_prekey_id};
  children.push_back(prekey.into_node());
  children.push_back(signed_prekey.into_node());
  // Added even when the identity is empty; send_retry_receipt refuses to build a bundle without
  // account info before it gets this far.
  children.push_back(bytes_node("device-identity", keys.device_identity));
  return NodeBuilder("keys").children(std::move(children)).build();
}

std::optional<std::uint32_t> extract_registration_id_from_node_ref(const NodeRef& node) {
  const auto* bytes = child_bytes(node, "registration");
  if (bytes == nullptr || bytes->empty() || bytes->size() > 4) return std::nullopt;
  std::uint32_t id = 0;
  // Each step shifts the earlier bytes up by eight bits, so the bytes 12 34 (hex) give 0x1234, or
  // 4660. The limit of four bytes above keeps the value from overflowing 32 bits.
  for (std::uint8_t b : *bytes) id = (id << 8) | b;
  return id;
}

// Plain concatenation without resolving addresses: the same peer given once by phone number and
// once by LID yields two keys, so callers resolve first. The reserve is only a guess at the size
// and sets no limit.
std::string make_retry_cache_key(const Jid& chat, std::string_view message_id, const Jid& sender) {
  std::string key;
  key.reserve(message_id.size() + 64);
  chat.push_to(key);
  key += ':';
  key += message_id;
  key += ':';
  sender.push_to(key);
  return key;
}

// The count alone decides for ordinary devices: attempt 1 to device 0 on the phone-number server
// goes without keys, attempt 2 with them.
bool retry_receipt_needs_keys(std::uint8_t count, const Jid& to) {
  return count > 1 || to.device == 99 || to.server == Server::Hosted || to.server == Server::HostedLid;
}

// Server and device are ignored, so another device of the account counts as own. With neither
// address known the answer is false.
bool OwnAddresses::is_own_user(const Jid& jid) const {
  return (pn && jid.user == pn->user) || (lid && jid.user == lid->user);
}

Node build_retry_receipt_node(const oriel_core::types::MessageInfo& info, std::uint8_t count, RetryReason reason,
                              std::uint32_t registration_id, const OwnAddresses& own, std::optional<Node> keys) {
  const auto& src = info.source;
  // A group receipt goes to the group and names the author in "participant"; a direct one goes
  // straight to the sender. Both "id" attributes, here and on the retry child, carry the failed
  // message's id.
  NodeBuilder b = NodeBuilder("receipt")
                      .attr("to", src.is_group ? src.chat : src.sender)
                      .attr("id", info.id)
                      .attr("type", "retry");
  if (src.is_group) {
    b = std::move(b).attr("participant", src.sender);
  } else if (own.is_own_user(src.sender)) {
    const bool peer = info.category && info.category->kind == oriel_core::types::MessageCategory::Kind::Peer;
    if (peer) {
      b = std::move(b).attr("category", "peer");
    } else {
      // Falls back to the chat when the message carries no recipient of its own.
      b = std::move(b).attr("recipient", src.recipient ? *src.recipient : src.chat);
    }
  }
  // Whole seconds of the message's own timestamp, not of the time of sending; floor drops the
  // fraction, so 100.9 s becomes 100.
  const auto secs = std::chrono::floor<std::chrono::seconds>(info.timestamp).time_since_epoch().count();
  NodeBuilder retry = NodeBuilder("retry")
                          .attr("v", "1")
                          .attr("id", info.id)
                          .attr("t", static_cast<std::int64_t>(secs))
                          .attr("count", count);
  // Leaving "error" out is how an unknown reason is sent. Other reasons go as their number, so
  // BadMac becomes 7.
  if (reason != RetryReason::UnknownError) retry = std::move(retry).attr("error", static_cast<std::uint8_t>(reason));
  // Most significant byte first and always four bytes, so 0x01020304 is sent as 01 02 03 04, which
  // extract_registration_id_from_node_ref reads back to the same value.
  const std::array<std::uint8_t, 4> reg{static_cast<std::uint8_t>(registration_id >> 24),
                                        static_cast<std::uint8_t>(registration_id >> 16),
                                        static_cast<std::uint8_t>(registration_id >> 8),
                                        static_cast<std::uint8_t>(registration_id)};
  std::vector<Node> children;
  children.reserve(3);
  children.push_back(std::move(retry).build());
  children.push_back(bytes_node("registration", reg));
  if (keys) children.push_back(std::move(*keys));
  return std::move(b).children(std::move(children)).build();
}

std::expected<RetryRequest, Error> read_retry_request(const NodeRef& receipt) {
  const auto* retry = receipt.get_optional_child("retry");
  if (retry == nullptr) return std::unexpected(Error("<retry> child missing from receipt"));
  const auto* id = retry->get_attr("id");
  if (id == nullptr) return std::unexpected(Error("<retry> missing 'id' attribute"));
  RetryRequest out;
  out.message_id = id->to_string();
  if (const auto* count = retry->get_attr("count"); count != nullptr && count->str() != nullptr) {
    // A count that does not parse keeps the default of 1, so "300" reads as 1. A "0" does parse
    // and is passed on as 0; validate_retransmission is what turns it down.
    if (auto n = oriel_binary::parse_unsigned_max(count->str()->view(), 255)) out.count = static_cast<std::uint8_t>(*n);
  }
  return out;
}

std::expected<RetryKeyBundle, Error> read_retry_key_bundle(const NodeRef& receipt, bool from_bot_primary) {
  const auto* keys = receipt.get_optional_child("keys");
  if (keys == nullptr) return std::unexpected(Error("<keys> child missing from retry receipt"));
  const auto* prekey = keys->get_optional_child("key");
  // Only a bot's primary device may leave out the one-time key. If it sends one all the same, the
  // node is read and checked like any other.
  if (prekey == nullptr && !from_bot_primary) {
    return std::unexpected(Error("regular retry key bundle missing one-time prekey"));
  }
  RetryKeyBundle out;
  const auto registration = extract_registration_id_from_node_ref(receipt);
  // Zero is treated like a missing id, even though the extraction itself accepts it.
  if (!registration || *registration == 0) return std::unexpected(Error("Invalid registration ID in retry receipt"));
  out.registration_id = *registration;
  const auto* identity = child_bytes(*keys, "identity");
  if (identity == nullptr) return std::unexpected(Error("Missing identity key in retry receipt"));
  auto identity_key = exact_bytes<32>(*identity, "identity");
  if (!identity_key) return std::unexpected(std::move(identity_key.error()));
  out.identity = *identity_key;
  // Optional at this stage: absence leaves the field empty and is no error, so the caller can tell
  // a missing identity from one that was sent.
  if (const auto* device_identity = child_bytes(*keys, "device-identity")) {
    out.device_identity.emplace(device_identity->begin(), device_identity->end());
  }
  if (prekey != nullptr) {
    auto one_time = read_prekey_node(*prekey);
    if (!one_time) return std::unexpected(std::move(one_time.error()));
    out.prekey = *one_time;
  }
  // Required from bots too, unlike the one-time key. It goes through the same reader and then
  // needs a signature beside its id and value.
  const auto* skey = keys->get_optional_child("skey");
  if (skey == nullptr) return std::unexpected(Error("Missing signed prekey in retry receipt"));
  auto signed_prekey = read_prekey_node(*skey);
  if (!signed_prekey) return std::unexpected(std::move(signed_prekey.error()));
  out.signed_prekey = *signed_prekey;
  const auto* signature = child_bytes(*skey, "signature");
  // Exactly 64 bytes, because the copy below fills a fixed array of that size.
  if (signature == nullptr || signature->size() != 64) return std::unexpected(Error("Invalid signature length"));
  std::copy(signature->begin(), signature->end(), out.signature.begin());
  return out;
}

}  // namespace oriel::retry
