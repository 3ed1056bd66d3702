/*
 * Builds the request for other devices' pre-key bundles and turns the server's answer into bundles
 * and rejections. PreKeyFetchSpec carries the inputs and hands both directions to the PreKeyUtils
 * functions. On the way back, parse_prekeys_response walks the "user" nodes, normalises each jid,
 * and then either records the error code or has node_to_pre_key_bundle_ref build a bundle.
 * Failures below the "list" node cost only the user concerned, so one bad entry does not lose the
 * rest. Account identities given to the spec are used to check that companion devices belong to
 * their account.
 */
#include "oriel/prekeys/prekey_fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "prekeys/prekey_specs.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/adv/adv.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/parse_int.hpp"
#include "oriel_core/text/utf8.hpp"
#include "prekeys/key_node_helpers.hpp"

namespace oriel::prekeys {

namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;
using oriel_binary::ObservedJid;
using oriel_signal::PublicKey;
using oriel_signal::protocol::state::PreKeyBundle;

const auto& fetch_log() {
  static const auto logger = oriel_core::log::logger("oriel_core::prekeys");
  return logger;
}

// The byte content of child `tag`, or nullptr when it is absent or not bytes.
const std::span<const std::uint8_t>* child_bytes_or_null(const NodeRef& node, std::string_view tag) {
  const NodeRef* child = node.get_optional_child(tag);
  return child ? child->content_bytes() : nullptr;
}

// Reads the "id" child in two forms. Exactly three bytes are handed to decode_key_id; other
// lengths must be UTF-8 text holding a hexadecimal number, so "00ff" gives 255. Length decides
// first, so a three-character text such as "1f4" is taken as a binary id, not as hex. An absent,
// empty or unreadable id gives nullopt, not an error, and the caller decides whether that matters.
std::optional<std::uint32_t> lenient_key_id(const NodeRef& node) {
  const auto* bytes = child_bytes_or_null(node, "id");
  if (bytes == nullptr || bytes->empty()) return std::nullopt;
  if (bytes->size() == 3) return decode_key_id(bytes->first<3>());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!oriel_core::text::is_utf8(text)) return std::nullopt;
  const std::string_view trimmed = oriel_core::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  auto id = oriel_core::text::parse_int<std::uint32_t>(trimmed, 16);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// ---- spec ----

PreKeyFetchSpec PreKeyFetchSpec::new_(std::vector<Jid> jids) {
  // The reason and the account identities stay at their defaults here; with_reason and
  // with_account_identities add them to a finished spec.
  PreKeyFetchSpec s;
  s.jids = std::move(jids);
  return s;
}

PreKeyFetchSpec PreKeyFetchSpec::with_reason(std::vector<Jid> jids, PreKeyFetchReason reason) {
  PreKeyFetchSpec s = new_(std::move(jids));
  s.reason = std::move(reason);
  return s;
}

PreKeyFetchSpec PreKeyFetchSpec::with_account_identities(PreKeyFetchSpec spec, AccountIdentities identities) {
  spec.account_identities = std::move(identities);
  return spec;
}

request::InfoQuery PreKeyFetchSpec::build_iq() const {
  request::InfoQuery q;
  q.namespace_ = kEncryptNamespace;
  q.query_type = request::InfoQueryType::Get;
  q.to = user_server_jid();
  std::vector<Node> children;
  children.push_back(PreKeyUtils::build_fetch_prekeys_request(jids, reason));
  q.content = oriel_binary::NodeContent(std::move(children));
  return q;
}

// The identities travel with the spec because the answer is parsed later, when the caller's
// arguments are no longer at hand.
std::expected<PreKeyFetchOutcome, PreKeyError> PreKeyFetchSpec::parse_response(const NodeRef& root) const {
  return PreKeyUtils::parse_prekeys_response(root, account_identities);
}

// ---- utils ----

Node PreKeyUtils::build_fetch_prekeys_request(const std::vector<Jid>& jids,
                                              const std::optional<PreKeyFetchReason>& reason) {
  std::vector<Node> users;
  users.reserve(jids.size());
  for (const Jid& jid : jids) {
    auto b = NodeBuilder("user").attr("jid", jid);
    // The attribute is left out altogether when no reason was given, not sent empty.
    if (reason) b = std::move(b).attr("reason", reason->as_str());
    users.push_back(std::move(b).build());
  }
  return NodeBuilder("key").children(std::move(users)).build();
}

// Has three outcomes: a key, an empty optional when the id cannot be read, and an error when the
// id is readable but the value is absent or not 32 bytes. The id is examined first, so a node with
// neither a usable id nor a usable value counts as empty. Callers rely on the difference: a
// one-time key may be empty, a signed one may not.
std::expected<std::optional<PreKeyRef>, PreKeyError> PreKeyUtils::node_to_pre_key_ref(const NodeRef& node) {
  const std::optional<std::uint32_t> id = lenient_key_id(node);
  if (!id) return std::optional<PreKeyRef>();
  const auto* value = child_bytes_or_null(node, "value");
  if (value == nullptr) return fail("Missing pre-key value");
  if (value->size() != 32) return fail("Invalid pre-key value length");
  PreKeyRef ref;
  ref.id = *id;
  std::copy(value->begin(), value->end(), ref.public_key.begin());
  return std::optional<PreKeyRef>(ref);
}

// Moves a device number written inside the user part into the device field, so "123:7" with device
// 0 becomes user "123", device 7. A jid that already has a device, or is on a server other than Pn
// or Lid, is returned as it came. So is one with nothing after the colon, or with a suffix that
// does not parse as a 16-bit number, such as "123:70000".
Jid PreKeyUtils::normalize_answer_jid(Jid jid) {
  if (jid.device != 0 || (jid.server != oriel_binary::Server::Pn && jid.server != oriel_binary::Server::Lid)) {
    return jid;
  }
  const std::string_view user = jid.user_view();
  const std::size_t colon = user.find(':');
  if (colon == std::string_view::npos || colon + 1 == user.size()) return jid;
  auto device = oriel_core::text::parse_int<std::uint16_t>(user.substr(colon + 1));
  if (!device) return jid;
  return Jid(oriel_binary::CompactString(user.substr(0, colon)), jid.server, jid.agent, *device, jid.integrator);
}

// Checks the parts in a fixed order (registration, identity, one-time key, signed key, signature,
// device identity) and returns at the first failure, so the error names the earliest problem. The
// PreKeyBundle is filled only after all of them passed.
std::expected<PreKeyBundle, PreKeyError> PreKeyUtils::node_to_pre_key_bundle_ref(const Jid& jid, const NodeRef& user,
                                                                                 const AccountIdentities& identities) {
  // Points into `identities`, which must stay unchanged during the call; null means no account
  // identity is known for this jid.
  const PublicKeyBytes* account_identity = nullptr;
  if (!identities.empty()) {
    if (auto it = identities.find(jid); it != identities.end()) account_identity = &it->second;
  }

  const auto* registration = child_bytes_or_null(user, "registration");
  if (registration == nullptr) return fail("Expected bytes in node content");
  if (registration->size() != 4) return fail("Invalid registration ID length");

  // The key material may sit inside a "keys" child or directly under the user node. The
  // registration id is read from the user node in both layouts.
  const NodeRef* keys = user.get_optional_child("keys");
  const NodeRef& holder = keys ? *keys : user;

  const auto* identity = child_bytes_or_null(holder, "identity");
  if (identity == nullptr) return fail("Expected bytes in node content");
  if (identity->size() != 32) return fail(fmt::format("Invalid identity key length: got {}, expected 32", identity->size()));
  PublicKeyBytes identity_key{};
  std::copy(identity->begin(), identity->end(), identity_key.begin());

  // Stays empty when there is no "key" child or its id is unreadable, and the bundle is then built
  // without a one-time key. A "key" with a readable id but a bad value fails the whole bundle.
  std::optional<PreKeyRef> one_time;
  if (const NodeRef* key = holder.get_optional_child("key")) {
    auto ref = node_to_pre_key_ref(*key);
    if (!ref) return std::unexpected(std::move(ref).error());
    one_time = *ref;
  }

  const NodeRef* skey = holder.get_optional_child("skey");
  if (skey == nullptr) return fail("Missing signed prekey");
  auto signed_ref = node_to_pre_key_ref(*skey);
  if (!signed_ref) return std::unexpected(std::move(signed_ref).error());
  if (!*signed_ref) return fail("Signed pre-key is missing ID or value");
  const auto* signature = child_bytes_or_null(*skey, "signature");
  if (signature == nullptr) return fail("Missing signed pre-key signature");
  if (signature->size() != 64) return fail("Invalid signature length");

  // Device 0 needs no device identity. For other devices the node is looked for under the user
  // first and under the key holder only if absent there; a node without byte content is handled
  // like a missing one.
  if (jid.device != 0) {
    const NodeRef* di = user.get_optional_child("device-identity");
    if (di == nullptr) di = holder.get_optional_child("device-identity");
    const auto* di_bytes = di ? di->content_bytes() : nullptr;
    const auto observed = ObservedJid{jid}.to_string();
    if (di_bytes != nullptr) {
      std::optional<std::array<std::uint8_t, 32>> account;
      if (account_identity) account = *account_identity;
      switch (oriel_core::adv::validate_adv_with_identity_key(*di_bytes, identity_key, account)) {
        case oriel_core::adv::AdvValidation::Valid:
          break;
        case oriel_core::adv::AdvValidation::NoAccountKey:
          fetch_log()->debug(
              "prekey bundle for companion {} omits account_signature_key and no stored account identity; "
              "proceeding without ADV validation",
              observed);
          break;
        case oriel_core::adv::AdvValidation::Invalid:
          return fail(fmt::format("device-identity ADV validation failed for companion {}", observed));
      }
    } else if (account_identity != nullptr) {
      // The account is known, so a companion that cannot show it belongs there is refused.
      return fail(fmt::format("prekey bundle for companion {} omits <device-identity> while its account identity is known",
                              observed));
    } else {
      fetch_log()->warn("prekey bundle for companion {} omits <device-identity>; proceeding without ADV validation",
                        observed);
    }
  }

  PreKeyBundle bundle;
  bundle.registration_id = content_number(*registration);
  bundle.device_id = oriel_signal::DeviceId{jid.device};
  // The id and public key are set together or not at all, so a bundle never carries one without
  // the other.
  if (one_time) {
    bundle.pre_key_id = oriel_signal::protocol::state::PreKeyId{one_time->id};
    bundle.pre_key_public = PublicKey(one_time->public_key);
  }
  bundle.signed_pre_key_id = (*signed_ref)->id;
  bundle.signed_pre_key_public = PublicKey((*signed_ref)->public_key);
  bundle.signed_pre_key_signature.assign(signature->begin(), signature->end());
  bundle.identity_key = PublicKey(identity_key);
  return bundle;
}

// Only a missing "list" fails the whole answer. Users with an unusable jid, an unreadable error
// code or a broken bundle are logged and left out, so a requested device may appear in neither
// result; callers must not expect one entry per request.
std::expected<PreKeyFetchOutcome, PreKeyError> PreKeyUtils::parse_prekeys_response(const NodeRef& root,
                                                                                  const AccountIdentities& identities) {
  const NodeRef* list = root.get_optional_child("list");
  if (list == nullptr) return fail("<list> not found in pre-key response");

  PreKeyFetchOutcome out;
  if (const auto* kids = list->children()) out.bundles.reserve(kids->size());
  for (const NodeRef& user : list->get_children_by_tag("user")) {
    const auto* value = user.get_attr("jid");
    std::optional<Jid> read = value ? value->to_jid() : std::nullopt;
    if (!read) {
      fetch_log()->warn("prekey response carried a <user> with no usable jid; skipping");
      continue;
    }
    // Normalising comes before everything that uses the jid: the identity lookup, the companion
    // check on the device number, and the keys of the outcome all need the device in its own
    // field.
    Jid jid = normalize_answer_jid(std::move(*read));

    // An "error" child takes precedence: key material beside it is not read.
    if (const NodeRef* error = user.get_optional_child("error")) {
      std::optional<std::uint64_t> code;
      if (const auto* c = error->get_attr("code")) {
        std::string scratch;
        if (auto n = oriel_core::text::parse_int<std::uint64_t>(c->as_str(scratch))) code = *n;
      }
      // The outcome stores the code in 16 bits, so 65,535 is kept, while 65,536 would be cut to 0
      // and is treated as unreadable instead.
      if (code && *code < 65'536) {
        fetch_log()->debug("prekey fetch rejected {} with code {}", ObservedJid{jid}.to_string(), *code);
        out.rejected.push_back(RejectedDevice{std::move(jid), static_cast<std::uint16_t>(*code)});
      } else {
        fetch_log()->warn("prekey fetch rejected {} with an unreadable code; ignoring", ObservedJid{jid}.to_string());
      }
      continue;
    }

    auto bundle = node_to_pre_key_bundle_ref(jid, user, identities);
    if (!bundle) {
      fetch_log()->warn("Failed to parse prekey bundle for {}: {}", ObservedJid{jid}.to_string(), bundle.error());
      continue;
    }
    // When a device is listed twice, the later readable bundle replaces the earlier one; a later
    // broken one leaves the earlier in place.
    out.bundles.insert_or_assign(std::move(jid), std::move(*bundle));
  }
  return out;
}

}  // namespace oriel::prekeys
