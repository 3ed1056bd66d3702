// Fuzzes the readers of a received "receipt" stanza: the receipt reader that turns it into
// Receipt events, and the readers of a peer's retry receipt (the "retry" child, the
// "registration" child and the "keys" bundle).
//
// Input: one flags byte, then the stanza as the binary codec's node bytes (what
// marshal::unmarshal_ref reads: a marshalled payload without its leading flags byte). Bit 0
// of the flags byte says whether the key bundle comes from a bot's primary device (a
// missing one-time pre-key is then allowed).
//
// Properties, beyond "no crash":
// - the receipt reader drops exactly the stanzas without "id"; an aggregated receipt gives
//   at most one event per "user" child, each naming one id taken from the stanza; a simple
//   receipt gives one event whose ids come from its first "list" child, at most one per
//   child, followed by the stanza's id unless it is a "view" receipt;
// - a key bundle that reads has a non-zero registration id, 24-bit pre-key ids and the
//   32-byte keys, 64-byte signature and device identity of the stanza's own nodes;
// - a retry receipt whose request and key bundle read is rebuilt by the sending side's
//   builder into a stanza that reads back to the same request and bundle, and that the
//   receipt reader hands to retry handling.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_support.hpp"
#include "oriel/prekeys/key_nodes.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"
#include "receipt/receipt_parse.hpp"
#include "retry/retry_receipt.hpp"

namespace {

using oriel_binary::NodeRef;
using oriel_core::time::UtcDateTime;

void require(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string> attr_text(const NodeRef& node, std::string_view key) {
  const auto* v = node.get_attr(key);
  if (v == nullptr) return std::nullopt;
  return v->to_string();
}

std::vector<std::uint8_t> child_bytes(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  const auto* bytes = child != nullptr ? child->content_bytes() : nullptr;
  if (bytes == nullptr) return {};
  return {bytes->begin(), bytes->end()};
}

bool holds(std::span<const std::uint8_t> a, std::vector<std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::size_t child_count(const NodeRef* node) {
  const auto* kids = node != nullptr ? node->children() : nullptr;
  return kids != nullptr ? kids->size() : 0;
}

bool same_prekey(const oriel::retry::RetryKeyBundle::PreKey& a, const oriel::retry::RetryKeyBundle::PreKey& b) {
  return a.id == b.id && a.key == b.key;
}

bool same_bundle(const oriel::retry::RetryKeyBundle& a, const oriel::retry::RetryKeyBundle& b) {
  // The builder always writes a device identity; an absent one comes back empty.
  const auto di = [](const oriel::retry::RetryKeyBundle& k) {
    return k.device_identity.value_or(std::vector<std::uint8_t>{});
  };
  return a.registration_id == b.registration_id && a.identity == b.identity &&
         a.prekey.has_value() == b.prekey.has_value() && (!a.prekey || same_prekey(*a.prekey, *b.prekey)) &&
         same_prekey(a.signed_prekey, b.signed_prekey) && a.signature == b.signature && di(a) == di(b);
}

void check_receipt(const NodeRef& root, const UtcDateTime now) {
  const auto reading = oriel::receipt::read_receipt_stanza(root, now);
  const auto id = attr_text(root, "id");
  using Outcome = oriel::receipt::ReceiptReading::Outcome;
  if (!id) {
    require(reading.outcome == Outcome::MissingId && reading.events.empty());
    return;
  }
  require(reading.outcome != Outcome::MissingId);
  if (const NodeRef* participants = root.get_optional_child("participants")) {
    require(reading.outcome == Outcome::Events);
    std::size_t users = 0;
    if (const auto* kids = participants->children()) {
      users = static_cast<std::size_t>(
          std::count_if(kids->begin(), kids->end(), [](const NodeRef& k) { return k.tag.view() == "user"; }));
    }
    require(reading.events.size() <= users);
    const auto message_id = attr_text(*participants, "message_id");
    const auto key = attr_text(*participants, "key");
    const std::string& one = message_id ? *message_id : key ? *key : *id;
    for (const auto& e : reading.events) require(e.message_ids == std::vector<std::string>{one});
    return;
  }
  require(reading.events.size() == 1);
  const auto& e = reading.events[0];
  require((reading.outcome == Outcome::Retry) == (e.receipt_type.value == oriel::receipt::ReceiptType::Retry));
  const bool view = attr_text(root, "type") == "view";
  const NodeRef* list = root.get_optional_child("list");
  require(e.message_ids.size() <= child_count(list) + (view ? 0 : 1));
  if (!view) require(!e.message_ids.empty() && e.message_ids.back() == *id);
  // Every other id is the "id" (or for a view receipt "server_id") of an item of the list.
  const std::size_t from_list = e.message_ids.size() - (view ? 0 : 1);
  for (std::size_t i = 0; i < from_list; ++i) {
    const auto& kids = *list->children();
    require(std::any_of(kids.begin(), kids.end(), [&](const NodeRef& k) {
      return k.tag.view() == "item" && attr_text(k, view ? "server_id" : "id") == e.message_ids[i];
    }));
  }
}

void check_bundle_shape(const NodeRef& root, const oriel::retry::RetryKeyBundle& b, bool bot_primary) {
  const NodeRef& keys = *root.get_optional_child("keys");
  require(b.registration_id != 0 && oriel::retry::extract_registration_id_from_node_ref(root) == b.registration_id);
  require(holds(b.identity, child_bytes(keys, "identity")));
  require(b.prekey || bot_primary);
  if (b.prekey) {
    const NodeRef& key = *keys.get_optional_child("key");
    require(b.prekey->id <= oriel::prekeys::kMaxPreKeyId && holds(b.prekey->key, child_bytes(key, "value")));
  }
  const NodeRef& skey = *keys.get_optional_child("skey");
  require(b.signed_prekey.id <= oriel::prekeys::kMaxPreKeyId && holds(b.signed_prekey.key, child_bytes(skey, "value")));
  require(holds(b.signature, child_bytes(skey, "signature")));
  if (b.device_identity) require(*b.device_identity == child_bytes(keys, "device-identity"));
}

// The request and bundle through the sending side's builder and back.
void check_rebuilt(const oriel::retry::RetryRequest& request, const oriel::retry::RetryKeyBundle& bundle,
                   const UtcDateTime now) {
  oriel::retry::RetryKeys keys;
  keys.identity_public = bundle.identity;
  keys.prekey_id = bundle.prekey->id;
  keys.prekey_public = bundle.prekey->key;
  keys.signed_prekey_id = bundle.signed_prekey.id;
  keys.signed_prekey_public = bundle.signed_prekey.key;
  keys.signed_prekey_signature.assign(bundle.signature.begin(), bundle.signature.end());
  keys.device_identity = bundle.device_identity.value_or(std::vector<std::uint8_t>{});
  oriel_core::types::MessageInfo info;
  info.id = request.message_id;
  info.source.chat = oriel_binary::Jid::pn("1");
  info.source.sender = oriel_binary::Jid::pn("1").with_device(2);
  info.timestamp = now;
  auto node = oriel::retry::build_retry_receipt_node(info, request.count, oriel::retry::RetryReason::NoSession,
                                                    bundle.registration_id, {},
                                                    oriel::retry::build_retry_keys_node(keys));
  auto payload = oriel_binary::marshal::marshal_exact(node);
  require(payload.has_value());
  auto again = oriel_binary::marshal::unmarshal_ref(std::span<const std::uint8_t>(*payload).subspan(1));
  require(again.has_value());
  auto request2 = oriel::retry::read_retry_request(*again);
  require(request2 && request2->message_id == request.message_id && request2->count == request.count);
  auto bundle2 = oriel::retry::read_retry_key_bundle(*again, false);
  require(bundle2 && same_bundle(bundle, *bundle2));
  const auto reading = oriel::receipt::read_receipt_stanza(*again, now);
  require(reading.outcome == oriel::receipt::ReceiptReading::Outcome::Retry);
}

void check_retry(const NodeRef& root, bool bot_primary, const UtcDateTime now) {
  (void)oriel::retry::extract_registration_id_from_node_ref(root);
  auto request = oriel::retry::read_retry_request(root);
  if (request) require(attr_text(*root.get_optional_child("retry"), "id") == request->message_id);
  auto bundle = oriel::retry::read_retry_key_bundle(root, bot_primary);
  if (!bundle) return;
  check_bundle_shape(root, *bundle, bot_primary);
  // The builder always writes a one-time pre-key.
  if (request && bundle->prekey) check_rebuilt(*request, *bundle, now);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool bot_primary = (data[0] & 1) != 0;
  auto root = oriel_binary::marshal::unmarshal_ref(std::span<const std::uint8_t>(data + 1, size - 1));
  if (!root) return 0;
  const UtcDateTime now{std::chrono::milliseconds(1'700'000'000'000)};
  check_receipt(*root, now);
  check_retry(*root, bot_primary, now);
  return 0;
}
