#pragma once

// One-to-one and own-device sending: the public send call (its checks, the newsletter
// road), the orchestration of every end-to-end send (branch choice, durable Signal state
// before the wire, the participant-hash waiter, the send, then the message secret, the
// group bookkeeping and the token issuance), the direct branch with its memoised device
// sets, and the own-device branch. The group branch goes through the group-send port.
// Errors inside the pipeline are oriel_core::Error values carrying a typed error
// (SendError, ClientError, IqError, GroupError) directly beneath them; the public call
// turns them into a SendError. Branches send nothing.
//
// Owns:      the direct-message device memo, the count of sends that passed the checks.
// Needs:     ClientContext (send a node, IQs, the device record, own JIDs, keep_alive), the
//            Signal store (durable state before the wire, stores, session locks), the LID
//            mapping (encryption addresses, a recipient's LID), the device port (device sets,
//            topology), the session port (sessions, pre-key fetches, recent messages kept for
//            retries), the outbound-secret port (a sent message's secret), the group-send
//            port, the privacy-token and identity-change ports, the connection's response
//            waiters (the participant-hash check), and the A/B properties (the LID migration
//            switch).
// Provides:  the sends of the program; PeerSendPort (the placeholder request's peer send);
//            KeyShareSendPort (the own-device work's key share);
//            SendContextResolver (the encryption's devices, pre-keys, LIDs, identity changes
//            and session locks, to the branches, the group send and the retries).
// Tasks:     none of its own; the token issuance after a send is the token service's.
// Threads:   every call may come from any task and keeps the client alive while it runs; the
//            memo guards itself. Log target "oriel::send".

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/send/send_context.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/service_names.hpp"
#include "send/key_share_send_port.hpp"
#include "send/peer_send_port.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel/send/branch.hpp"
#include "send/resolved_devices.hpp"
#include "oriel/send/types.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel_core::store {
class AbPropsCache;
}  // namespace oriel_core::store

namespace oriel::prekeys {
class SessionPort;
}  // namespace oriel::prekeys

namespace oriel::groups {
class GroupSendPort;
}  // namespace oriel::groups

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::msg_secret {
class OutboundSecretPort;
}  // namespace oriel::msg_secret

namespace oriel::tctoken {
class TcTokenSendPort;
class IdentityChangePort;
}  // namespace oriel::tctoken

namespace oriel::send {

class SendService final : public PeerSendPort, public KeyShareSendPort, public client::SendContextResolver {
 public:
  using Provides = client::Provides<PeerSendPort, KeyShareSendPort, client::SendContextResolver>;

  using DmDevicesMemoCache = portable_cache::PortableCache<oriel_binary::Jid, std::shared_ptr<const DmDevicesMemo>>;

  struct Needs {
    signal_store::SignalStorePort& signal;
    lid_pn_cache::LidMappingPort& lids;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<msg_secret::OutboundSecretPort> secrets;
    client::PortRef<groups::GroupSendPort> group_sends;
    client::PortRef<tctoken::TcTokenSendPort> tc_tokens;
    client::PortRef<tctoken::IdentityChangePort> identity;
    request::SharedResponseWaiterMap response_waiters;
    std::shared_ptr<oriel_core::store::AbPropsCache> ab_props;
  };

  SendService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  SendService(const SendService&) = delete;
  SendService& operator=(const SendService&) = delete;

  // ---- PeerSendPort ----
  // Sends `message` to another device of the account under a fresh message id through the
  // pipeline's peer path.
  boost::asio::awaitable<PeerSendPort::Result> send_peer(oriel_binary::Jid to, oriel_proto::Message message) override;

  // ---- SendContextResolver (the encryption's view of the client) ----
  boost::asio::awaitable<client::SendResult<std::vector<oriel_binary::Jid>>> resolve_devices(
      std::vector<oriel_binary::Jid> users) override;
  boost::asio::awaitable<client::SendResult<prekeys::PreKeyFetchOutcome>> fetch_prekeys_for_identity_check(
      std::vector<oriel_binary::Jid> devices) override;
  boost::asio::awaitable<std::optional<std::string>> get_lid_for_phone(std::string phone_user) override;
  void on_local_identity_change(oriel_binary::Jid device) override;
  boost::asio::awaitable<std::optional<client::SessionGuardSet>> lock_device_sessions(
      std::vector<oriel_binary::Jid> devices) override;
  // This service as the resolver, holding the client; null once it is gone.
  std::shared_ptr<client::SendContextResolver> shared_resolver();
  // The resolver's replaceable bodies (tests); set them before the client connects.
  client::SendContextSlots& send_context_slots() { return send_context_slots_; }

  // ---- The public call ----
  // Sends `message` to `to` with default options.
  boost::asio::awaitable<std::expected<SendResult, SendError>> send_message(oriel_binary::Jid to,
                                                                            oriel_proto::Message message);
  boost::asio::awaitable<std::expected<SendResult, SendError>> send_message_with_options_inner(
      oriel_binary::Jid to, std::shared_ptr<oriel_proto::Message> message, SendOptions options);
  // Every end-to-end send. `options.message_id` must stay alive until the call ends.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> send_message_impl(
      oriel_binary::Jid to, std::shared_ptr<oriel_proto::Message> message, SendPipelineOptions options);
  // Requests that passed the public call's checks.
  std::uint64_t messages_sent() const { return messages_sent_.load(std::memory_order_relaxed); }

  // ---- The direct branch ----
  boost::asio::awaitable<std::expected<SendBranchResult, oriel_core::Error>> send_dm_branch(
      std::vector<oriel_binary::Node> extra_nodes, std::optional<oriel_core::types::EditAttribute> edit,
      oriel_binary::Jid to, std::shared_ptr<const oriel_proto::Message> message, std::string message_id,
      SendInstant send_time, bool status_reaction, bool refresh_devices, bool skip_recent_cache);
  // The wire JID of a direct message and the stanza's `to`.
  boost::asio::awaitable<std::pair<oriel_binary::Jid, oriel_binary::Jid>> resolve_dm_wire_jid(oriel_binary::Jid to);
  // The device record's flag, else the server's one-to-one LID migration property.
  boost::asio::awaitable<bool> is_lid_migrated();
  // The device set of a direct message, from the memo while the topology reports no change
  // for its users (renewed when only the generation moved), else resolved (and memoised
  // when the resolution says it may be).
  boost::asio::awaitable<std::expected<std::shared_ptr<const ResolvedDmDevices>, oriel_core::Error>>
  resolve_dm_devices_memoized(oriel_binary::Jid to, oriel_binary::Jid wire, oriel_binary::Jid own_pn,
                              std::optional<oriel_binary::Jid> own_lid, bool refresh_devices);
  // The user keys a memo entry depends on: the wire JID's, the own JIDs' and every device's
  // user, each with its phone number and LID where the LID-PN cache knows them.
  boost::asio::awaitable<std::shared_ptr<const std::unordered_set<std::string>>> dm_memo_members(
      oriel_binary::Jid wire, oriel_binary::Jid own_pn, std::optional<oriel_binary::Jid> own_lid,
      std::shared_ptr<const ResolvedDmDevices> devices);
  const DmDevicesMemoCache& dm_devices_memo() const { return dm_devices_memo_; }

  // ---- The own-device branch ----
  // Refuses a `to` that is not one of the account's other devices.
  boost::asio::awaitable<std::expected<SendBranchResult, oriel_core::Error>> send_peer_branch(
      oriel_binary::Jid to, std::shared_ptr<const oriel_proto::Message> message, std::string message_id);
  // One attempt to hand an app-state key share to the requesting own device.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> send_app_state_sync_key_share_once(
      oriel_binary::Jid to, oriel_proto::Message message, std::string message_id) override;

  // ---- Session locks ----
  // The device JIDs' encryption JIDs in lock order, equal keys merged.
  boost::asio::awaitable<std::vector<oriel_binary::Jid>> build_session_lock_keys(std::vector<oriel_binary::Jid> devices);
  // The session locks of `keys`, taken one by one in the given order.
  boost::asio::awaitable<client::SessionGuardSet> session_guards_for(std::vector<oriel_binary::Jid> keys);

 private:
  std::string new_message_id(std::uint64_t unix_secs) const;

  client::ClientContext& ctx_;
  const cache_config::CacheConfig& config_;  // the client's, outlives the service
  Needs needs_;                              // set at construction; the ports are filled at assembly
  client::SendContextSlots send_context_slots_;
  std::atomic<std::uint64_t> messages_sent_{0};
  DmDevicesMemoCache dm_devices_memo_ = DmDevicesMemoCache::builder().max_capacity(kDmDevicesMemoCapacity).build();
};

}  // namespace oriel::send
