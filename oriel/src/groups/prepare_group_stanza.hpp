#pragma once

// The group `message` stanza of one outgoing message: the devices that must receive the
// account's sender key are handed it pairwise (a sender-key distribution message, made
// under the sender key's lock), the message is encrypted once with the sender key, and
// the stanza is assembled with its participant hash. Nothing is sent.
//
// Locks, in the order taken: the device sessions of the targets (held across session
// setup and the fan-out), the sender key's session-setup lock (only around the setup),
// then the sender key's own lock (from the distribution message until the group
// encryption is stored); the last two are never held together. The references in
// GroupStanzaInput must outlive the awaitable. Log target "oriel::send::group".

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel/send/send_context.hpp"
#include "groups/group_stanza.hpp"
#include "groups/resolved_group_devices.hpp"
#include "send/encrypt.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::groups {

struct GroupStanzaInput {
  // Devices that must be sent the key (none: no list; an empty list counts as none).
  std::optional<std::vector<Jid>> skdm_target_devices;
  std::shared_ptr<const cache_store::GroupInfo> group_info;
  Jid own_pn;
  Jid own_lid;
  Jid to;
  std::shared_ptr<const oriel_proto::Message> message;
  std::string id;
  std::vector<Node> extra_nodes;
  std::shared_ptr<const oriel_proto::ADVSignedDeviceIdentity> account;
  std::shared_ptr<const ResolvedGroupDevices> resolved_devices;
  std::optional<oriel_core::types::EditAttribute> edit;
  std::shared_ptr<const std::vector<std::uint8_t>> encoded_message;
  bool resolve_all_devices = false;
  bool require_distribution = false;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime;
  std::shared_ptr<client::SendContextResolver> resolver;
  send::SendStores stores;
  signal_store::SenderKeyAdapter& sender_keys;
};

// The stanza, or the first failure ("group encrypt failed" over the Signal error when the
// message cannot be encrypted; RequiredSenderKeyDistributionError, findable by type, when
// a required distribution missed a target).
boost::asio::awaitable<std::expected<PreparedGroupStanza, oriel_core::Error>> prepare_group_stanza(
    GroupStanzaInput input);

}  // namespace oriel::groups
