#pragma once

// The fetch of peer devices' pre-key bundles (the fifth "encrypt" exchange) and the reading
// of its answer (PreKeyUtils). Pure: no input or output besides log lines; usable from any
// thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oriel/prekeys/key_nodes.hpp"
#include "oriel/prekeys/prekey_error.hpp"
#include "oriel/request/info_query.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_signal/protocol/state/bundle.hpp"

namespace oriel::prekeys {

// Why bundles are fetched: "identity", "retry", or a free text written as given.
class PreKeyFetchReason {
 public:
  static PreKeyFetchReason identity() { return PreKeyFetchReason("identity"); }
  static PreKeyFetchReason retry() { return PreKeyFetchReason("retry"); }
  static PreKeyFetchReason other(std::string text) { return PreKeyFetchReason(std::move(text)); }
  const std::string& as_str() const noexcept { return text_; }
  friend bool operator==(const PreKeyFetchReason&, const PreKeyFetchReason&) = default;

 private:
  explicit PreKeyFetchReason(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Companion device JID -> the stored 32-byte identity key of its account's primary device.
using AccountIdentities = std::unordered_map<oriel_binary::Jid, PublicKeyBytes>;

// A device the server refused, with the 16-bit code it gave.
struct RejectedDevice {
  oriel_binary::Jid jid;
  std::uint16_t code = 0;
  friend bool operator==(const RejectedDevice&, const RejectedDevice&) = default;
};

// The readable bundles keyed by the answer's (normalised) JID, and the refused devices in
// answer order. A requested device may be in neither.
struct PreKeyFetchOutcome {
  std::vector<RejectedDevice> rejected;
  std::unordered_map<oriel_binary::Jid, oriel_signal::protocol::state::PreKeyBundle> bundles;
};

struct PreKeyFetchSpec {
  using Response = PreKeyFetchOutcome;

  std::vector<oriel_binary::Jid> jids;  // request order, duplicates kept
  std::optional<PreKeyFetchReason> reason;
  AccountIdentities account_identities;

  static PreKeyFetchSpec new_(std::vector<oriel_binary::Jid> jids);
  static PreKeyFetchSpec with_reason(std::vector<oriel_binary::Jid> jids, PreKeyFetchReason reason);
  static PreKeyFetchSpec with_account_identities(PreKeyFetchSpec spec, AccountIdentities identities);

  // "get" with "key" holding one "user" per JID (attribute "reason" on each when set).
  request::InfoQuery build_iq() const;
  std::expected<PreKeyFetchOutcome, PreKeyError> parse_response(const oriel_binary::NodeRef& root) const;
};

struct PreKeyUtils {
  // The "key" node of a fetch: one "user" node per JID, in order.
  static oriel_binary::Node build_fetch_prekeys_request(const std::vector<oriel_binary::Jid>& jids,
                                                        const std::optional<PreKeyFetchReason>& reason);

  // Reads the "key" or "skey" node of a fetched bundle. An id that cannot be read (no "id",
  // empty or non-byte content, text that is not hexadecimal within 32 bits) gives nothing;
  // 3 bytes are a binary id, other lengths hexadecimal text with white space trimmed. A
  // missing or wrong-length value is an error, checked only after the id.
  static std::expected<std::optional<PreKeyRef>, PreKeyError> node_to_pre_key_ref(const oriel_binary::NodeRef& node);

  // The answer of a fetch: "<list> not found in pre-key response" when "list" is missing;
  // otherwise every "user" child is a bundle, a rejection, or left out with a warning.
  static std::expected<PreKeyFetchOutcome, PreKeyError> parse_prekeys_response(const oriel_binary::NodeRef& root,
                                                                               const AccountIdentities& identities);

  // One device's bundle from its "user" node, under its normalised `jid`. A companion
  // (device not 0) with a "device-identity" must pass the ADV check against the bundle's
  // identity key and its account identity, if stored. A companion without one is refused
  // when its account identity is stored, and accepted with a warning otherwise.
  static std::expected<oriel_signal::protocol::state::PreKeyBundle, PreKeyError> node_to_pre_key_bundle_ref(
      const oriel_binary::Jid& jid, const oriel_binary::NodeRef& user, const AccountIdentities& identities);

  // The answer's JID with a "user:device" user part of a device-0 user or LID JID split
  // into user and device; kept as read when the part after ":" is not a 16-bit decimal.
  static oriel_binary::Jid normalize_answer_jid(oriel_binary::Jid jid);
};

}  // namespace oriel::prekeys
