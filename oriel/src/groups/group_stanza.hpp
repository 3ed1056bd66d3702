#pragma once

// The group `message` stanza as a value: the result of preparing one, the error of a
// required distribution that missed devices, and the assembly of the stanza from parts
// already computed (encryption, hashes and classification are the caller's). Pure; any
// thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::groups {

using oriel_binary::Jid;
using oriel_binary::Node;

struct PreparedGroupStanza {
  Node node;
  // The distribution targets that were used (the whole list, not only those encrypted
  // for); empty when there was no target list.
  std::vector<Jid> skdm_targets;
  // The targets the distribution message was actually encrypted for: the devices to record
  // as holders of the key after a successful send.
  std::vector<Jid> distributed_devices;
  // Users whose devices were skipped by the distribution.
  std::vector<std::string> stale_device_users;
  // The own device the message was sent as (LID or phone number).
  Jid sender_jid;
  // The secret carried by the reporting token, when one was made.
  std::optional<std::array<std::uint8_t, 32>> message_secret;
};

// "required sender-key distribution failed", caused by `source`; carries the users whose
// devices did not get the key. Find it in a chain with oriel_core::find_cause.
class RequiredSenderKeyDistributionError : public oriel_core::Error {
 public:
  RequiredSenderKeyDistributionError(oriel_core::Error source, std::vector<std::string> stale_device_users)
      : oriel_core::Error("required sender-key distribution failed", std::move(source)),
        stale_device_users_(std::move(stale_device_users)) {}

  const oriel_core::Error& source() const noexcept { return *cause(); }
  const std::vector<std::string>& stale_device_users() const noexcept { return stale_device_users_; }
  // RequiredSenderKeyDistributionError { source: "...", stale_device_users: ["..", ..] }
  std::string debug() const;

 private:
  std::vector<std::string> stale_device_users_;
};

// Everything the stanza carries, in wire form.
struct GroupStanzaParts {
  Jid to;
  std::string id;
  // The stanza type ("text", "media", ...).
  std::string type;
  cache_store::AddressingMode addressing_mode = cache_store::AddressingMode::Pn;
  // The edit's wire value; absent for no edit or the empty kind.
  std::optional<std::string> edit;
  std::optional<std::string> phash;
  // One `to` entry per device encrypted for; none: no `participants` child.
  std::vector<Node> participants;
  std::optional<std::vector<std::uint8_t>> device_identity;
  std::vector<std::uint8_t> skmsg;
  std::optional<std::string> media_type;
  bool hide_decrypt_fail = false;
  std::optional<Node> reporting;
  std::vector<Node> extra_nodes;
};

// message to id type [addressing_mode] [edit] [phash] with children [participants]
// [device-identity] enc(v=2 type=skmsg [mediatype] [decrypt-fail=hide]) [reporting] extra...
// `addressing_mode` is left out for the status broadcast.
Node build_group_message_node(GroupStanzaParts parts);

}  // namespace oriel::groups
