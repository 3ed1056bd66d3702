// Fuzzes the readers of the server's "encrypt" answers about other devices' keys: the
// answer to a bundle fetch (its "list" of "user" nodes, each a bundle or a per-user
// error), the key nodes inside it, and the answer to a pre-key count query.
//
// Input: the answer "iq" stanza as the binary codec's node bytes (what
// marshal::unmarshal_ref reads: a marshalled payload without its leading flags byte). The
// fetch answer is read twice: without stored account identities, and with one stored for
// every companion device the answer names.
//
// Properties, beyond "no crash":
// - every bundle read has the registration id, 32-byte keys and 64-byte signed pre-key
//   signature of one "user" node of the list that names its device, the device number of
//   that device, and a 24-bit signed pre-key id where the id is 3 bytes;
// - every refused device is, in answer order, a "user" with an "error" whose code it
//   carries; no more bundles and refusals than "user" nodes; normalising a read device
//   again changes nothing;
// - the bundle map reserves no more than the list's children can fill;
// - a "key" or "skey" node that reads has its 32-byte key (and 64-byte signature) and a
//   24-bit id, and rebuilt into a node it reads back the same;
// - the count is the "value" text when that is an unsigned decimal (a leading "+"
//   allowed) within 64 bits, else 0; only a missing "count" child fails.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../fuzz_support.hpp"
#include "oriel/prekeys/key_nodes.hpp"
#include "oriel/prekeys/prekey_fetch.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"
#include "prekeys/prekey_specs.hpp"

namespace {

using oriel::prekeys::AccountIdentities;
using oriel::prekeys::PreKeyUtils;
using oriel_binary::Jid;
using oriel_binary::NodeRef;
using oriel_signal::protocol::state::PreKeyBundle;

void require(bool ok) {
  if (!ok) std::abort();
}

const std::span<const std::uint8_t>* child_bytes(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  return child != nullptr ? child->content_bytes() : nullptr;
}

bool holds(const std::span<const std::uint8_t>* bytes, std::span<const std::uint8_t> want) {
  return bytes != nullptr && std::equal(bytes->begin(), bytes->end(), want.begin(), want.end());
}

// An unsigned decimal with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool id_fits(const NodeRef& key_node, std::uint32_t id) {
  const auto* bytes = child_bytes(key_node, "id");
  if (bytes == nullptr || bytes->size() != 3) return true;  // a hexadecimal text id is 32-bit
  return id <= oriel::prekeys::kMaxPreKeyId && id == oriel::prekeys::decode_key_id(bytes->first<3>());
}

std::optional<Jid> user_jid(const NodeRef& user) {
  const auto* v = user.get_attr("jid");
  auto jid = v != nullptr ? v->to_jid() : std::nullopt;
  if (!jid) return std::nullopt;
  return PreKeyUtils::normalize_answer_jid(std::move(*jid));
}

// Whether `user` holds the material of `b`.
bool user_holds(const NodeRef& user, const PreKeyBundle& b) {
  const auto* registration = child_bytes(user, "registration");
  if (registration == nullptr || registration->size() != 4 ||
      oriel::prekeys::content_number(*registration) != b.registration_id) {
    return false;
  }
  const NodeRef* keys = user.get_optional_child("keys");
  const NodeRef& holder = keys != nullptr ? *keys : user;
  if (!holds(child_bytes(holder, "identity"), b.identity_key.public_key_bytes())) return false;
  const NodeRef* skey = holder.get_optional_child("skey");
  if (skey == nullptr || !holds(child_bytes(*skey, "value"), b.signed_pre_key_public.public_key_bytes()) ||
      !holds(child_bytes(*skey, "signature"), b.signed_pre_key_signature) || !id_fits(*skey, b.signed_pre_key_id)) {
    return false;
  }
  require(b.pre_key_id.has_value() == b.pre_key_public.has_value());
  if (b.pre_key_public) {
    const NodeRef* key = holder.get_optional_child("key");
    if (key == nullptr || !holds(child_bytes(*key, "value"), b.pre_key_public->public_key_bytes()) ||
        !id_fits(*key, b.pre_key_id->value)) {
      return false;
    }
  }
  return true;
}

void check_fetch(const NodeRef& root, const AccountIdentities& identities, std::size_t input_size) {
  auto out = PreKeyUtils::parse_prekeys_response(root, identities);
  const NodeRef* list = root.get_optional_child("list");
  require(out.has_value() == (list != nullptr));
  if (!out) return;
  std::vector<const NodeRef*> users;
  for (const NodeRef& u : list->get_children_by_tag("user")) users.push_back(&u);
  require(out->bundles.size() + out->rejected.size() <= users.size());
  const auto* kids = list->children();
  const std::size_t children = kids != nullptr ? kids->size() : 0;
  require(children <= input_size);
  require(out->bundles.bucket_count() <= 2 * children + 64);

  for (const auto& entry : out->bundles) {
    const Jid& jid = entry.first;
    const PreKeyBundle& bundle = entry.second;
    require(PreKeyUtils::normalize_answer_jid(jid) == jid);
    require(bundle.device_id.value == jid.device);
    require(bundle.signed_pre_key_signature.size() == 64);
    require(std::any_of(users.begin(), users.end(), [&](const NodeRef* u) {
      return u->get_optional_child("error") == nullptr && user_jid(*u) == jid && user_holds(*u, bundle);
    }));
  }
  // Refusals in answer order: each is matched after the previous match.
  std::size_t at = 0;
  for (const auto& refused : out->rejected) {
    bool found = false;
    while (!found && at < users.size()) {
      const NodeRef& u = *users[at++];
      const NodeRef* error = u.get_optional_child("error");
      const auto* code = error != nullptr ? error->get_attr("code") : nullptr;
      std::string scratch;
      found = code != nullptr && user_jid(u) == refused.jid && decimal(code->as_str(scratch)) == refused.code;
    }
    require(found);
  }
}

// A stored identity for each companion the answer names, so the refusal of a companion
// without a device identity and the check against a known account are reached too.
AccountIdentities companions_of(const NodeRef& root) {
  AccountIdentities out;
  const NodeRef* list = root.get_optional_child("list");
  if (list == nullptr) return out;
  for (const NodeRef& u : list->get_children_by_tag("user")) {
    auto jid = user_jid(u);
    if (jid && jid->device != 0) out.insert_or_assign(*jid, oriel::prekeys::PublicKeyBytes{0x42});
  }
  return out;
}

template <class F>
void walk(const NodeRef& node, const F& visit) {
  visit(node);
  if (const auto* kids = node.children()) {
    for (const NodeRef& k : *kids) walk(k, visit);
  }
}

void check_key_node(const NodeRef& node) {
  if (node.tag.view() == "skey") {
    auto read = oriel::prekeys::SignedPreKeyNode::try_from_node_ref(node);
    if (read) {
      require(read->public_key.size() == 32 && read->signature.size() == 64 && read->id <= oriel::prekeys::kMaxPreKeyId);
      const auto rebuilt = read->into_node();
      auto again = oriel::prekeys::SignedPreKeyNode::try_from_node_ref(rebuilt.as_node_ref());
      require(again && again->id == read->id && again->public_key == read->public_key &&
              again->signature == read->signature);
    }
  } else if (node.tag.view() == "key") {
    auto read = oriel::prekeys::OneTimePreKeyNode::try_from_node_ref(node);
    if (read) {
      require(read->public_key.size() == 32 && read->id <= oriel::prekeys::kMaxPreKeyId);
      const auto rebuilt = read->into_node();
      auto again = oriel::prekeys::OneTimePreKeyNode::try_from_node_ref(rebuilt.as_node_ref());
      require(again && again->id == read->id && again->public_key == read->public_key);
    }
  } else {
    return;
  }
  auto ref = PreKeyUtils::node_to_pre_key_ref(node);
  if (ref && *ref) {
    require(holds(child_bytes(node, "value"), (*ref)->public_key) && id_fits(node, (*ref)->id));
  }
}

void check_count(const NodeRef& root) {
  auto n = oriel::prekeys::PreKeyCountSpec{}.parse_response(root);
  const NodeRef* count = root.get_optional_child("count");
  require(n.has_value() == (count != nullptr));
  if (!n) return;
  const auto* value = count->get_attr("value");
  std::string scratch;
  require(*n == (value != nullptr ? decimal(value->as_str(scratch)).value_or(0) : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto root = oriel_binary::marshal::unmarshal_ref(std::span<const std::uint8_t>(data, size));
  if (!root) return 0;
  check_fetch(*root, {}, size);
  check_fetch(*root, companions_of(*root), size);
  walk(*root, check_key_node);
  check_count(*root);
  return 0;
}
