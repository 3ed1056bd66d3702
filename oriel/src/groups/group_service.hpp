#pragma once

// Groups on the client: the group information cache and the metadata query (answered from
// the cache, or asked of the server with the participant hash of what is held), the
// per-group metadata guard, who holds the account's sender key of each group and the
// memoised choice of the devices a send must hand it to, the account's own sender-key
// state of a group, and the participant-hash check on the server's ack of a sent message.
//
// Owns:      the group information cache, the sender-key device cache, the group-devices
//            and sender-key-targets memos.
// Needs:     ClientContext (IQs, store, runtime, own JIDs, keep_alive), the Signal store
//            (distribution locks, own sender keys), the device port (a group's device set,
//            device lists a differing hash shows stale), the LID mapping (pairs a group's
//            answer carries), the sender-key device port (the own sender key's reset: this
//            service's own unless a test replaces it), the session port (the sent payload
//            kept for retries) and the send context (the group stanza's encryption).
// Provides:  GroupSendPort (the send pipeline's group branch), GroupInfoPort (retries),
//            SenderKeyDevicePort (registry, sessions, retries), PhashCheckPort (the
//            connection's acks), GroupMembershipPort (the group notifications: metadata
//            patched or dropped, the own sender key rotated).
// Tasks:     the participant-hash mismatch repair (detached, holding the client).
// Threads:   every call may come from any task. The group mutex behind lock_group_metadata
//            is the distribution lock: never query a group's metadata while holding it.
//            Log targets "oriel::features::groups", "oriel::send".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "groups/device_memos.hpp"
#include "groups/group_metadata_client.hpp"
#include "groups/resolved_group_devices.hpp"
#include "oriel/request/response_waiter.hpp"
#include "sender_key_device_cache/sender_key_device_cache.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel/service/ports.hpp"
#include "groups/group_info_port.hpp"
#include "groups/group_membership_port.hpp"
#include "groups/group_send_port.hpp"
#include "groups/phash_check_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::device_registry {
class DevicePort;
}  // namespace oriel::device_registry

namespace oriel::prekeys {
class SessionPort;
}  // namespace oriel::prekeys

namespace oriel::client {
class SendContextResolver;
}  // namespace oriel::client

namespace oriel::groups {

// The group info to send with: the same object when a participant has the sender's user,
// else a copy with the sender's account JID appended (never written back to the cache).
std::shared_ptr<const cache_store::GroupInfo> ensure_self_in_group(std::shared_ptr<const cache_store::GroupInfo> info,
                                                                   const oriel_binary::Jid& sender);

class GroupService final : public GroupSendPort,
                           public GroupInfoPort,
                           public sender_key_device_cache::SenderKeyDevicePort,
                           public PhashCheckPort,
                           public GroupMembershipPort {
 public:
  using Provides = client::Provides<GroupSendPort, GroupInfoPort, PhashCheckPort, sender_key_device_cache::SenderKeyDevicePort,
                                    GroupMembershipPort>;

  using GroupDevicesPtr = std::shared_ptr<const ResolvedGroupDevices>;
  using SkdmTargets = groups::SkdmTargets<ResolvedGroupDevices>;

  struct Needs {
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<device_registry::DevicePort> devices;
    client::PortRef<sender_key_device_cache::SenderKeyDevicePort> sender_key_devices;
    client::PortRef<prekeys::SessionPort> sessions;
    client::PortRef<client::SendContextResolver> send_context;
  };

  GroupService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs);
  GroupService(const GroupService&) = delete;
  GroupService& operator=(const GroupService&) = delete;

  // What the metadata guard and query run on.
  client::ClientContext& context() const { return ctx_; }

  // ---- GroupSendPort, GroupInfoPort, SenderKeyDevicePort ----
  boost::asio::awaitable<GroupSendPort::Result> send_group_branch(GroupSend send) override;
  boost::asio::awaitable<GroupInfoPort::Result> query_group_info(oriel_binary::Jid group, bool refresh) override;
  boost::asio::awaitable<void> invalidate_group(std::string group) override;
  boost::asio::awaitable<void> invalidate_device(std::string user, std::uint16_t device) override;

  // The group branch of an end-to-end send: the group's metadata, the decision whether
  // the account's sender key must be (re)distributed (missing, or its chain at the
  // rotation iteration), the devices that lack it, and the prepared stanza. The group's
  // distribution lock is taken only for a decision that changes state or a distribution
  // to other users' devices, and is then handed back in the result, held until the
  // recipients of the key are recorded (the result's skdm_update) after the send. Nothing
  // is sent here. `message` stays alive for the call.
  boost::asio::awaitable<std::expected<send::SendBranchResult, oriel_core::Error>> send_group_branch_inner(
      oriel_binary::Jid to, std::shared_ptr<const oriel_proto::Message> message,
      std::optional<oriel_core::types::EditAttribute> edit, std::vector<oriel_binary::Node> extra_nodes,
      std::string message_id, bool refresh_group_info, bool refresh_devices, bool skip_recent_cache);

  // -- Metadata --
  // The metadata query over this service (keeps the client alive).
  Groups groups();
  // Waits for the group's mutex (made on first use) and wraps it.
  boost::asio::awaitable<GroupMetadataGuard> lock_group_metadata(oriel_binary::Jid group);
  // The group information cache, built on first use; every call returns the same one.
  boost::asio::awaitable<std::shared_ptr<cache_config::GroupCache>> get_group_cache();
  // The answer's LID / phone-number pairs learned as one batch, the store writes left to
  // the background.
  boost::asio::awaitable<void> learn_group_pairs(const cache_store::GroupInfo& info);

  // -- Sender-key holders --
  const sender_key_device_cache::SenderKeyDeviceCache& sender_key_device_cache() const { return sender_key_devices_; }
  // On unless the device registry or the LID-PN mapping lives in an external cache store.
  bool device_memo_enabled() const { return device_memo_enabled_; }
  // The group's sender-key holders from the cache, else from the stored rows (a read
  // failure logs and caches an empty map). Never fails.
  boost::asio::awaitable<sender_key_device_cache::DeviceMapPtr> skdm_device_map(std::string group);
  // The devices that still need the key: neither hosted, nor the sending device, nor warm.
  std::vector<oriel_binary::Jid> filter_skdm_targets(std::string_view group, std::span<const oriel_binary::Jid> devices,
                                                     const sender_key_device_cache::SenderKeyDeviceMap& map,
                                                     const oriel_binary::Jid& sender) const;
  // The group's devices from the memo while the metadata object is the same and no user it
  // depends on changed devices, else resolved afresh (its failure returned unlogged).
  boost::asio::awaitable<std::expected<GroupDevicesPtr, oriel_core::Error>> resolve_group_devices_memoized(
      oriel_binary::Jid group, GroupInfoPtr info, oriel_binary::Jid sender);
  // Devices and the targets chosen from them; none when the devices cannot be resolved
  // (logged). Empty and own-only target lists are memoised.
  boost::asio::awaitable<std::optional<SkdmTargets>> resolve_skdm_targets_memoized(oriel_binary::Jid group,
                                                                                  std::string group_text,
                                                                                  GroupInfoPtr info,
                                                                                  oriel_binary::Jid sender);
  // Records `has_key` for the devices: the store first, then the cache (true drops the
  // group's entry, false marks the cached map cold in place). With `skip_own_devices` the
  // account's own users are left out. A store failure is returned before any cache change.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> set_sender_key_status_for_devices(
      std::string group, std::vector<oriel_binary::Jid> devices, bool has_key, bool skip_own_devices);
  // After a send: the devices recorded as holders; a failure is logged and drops the entry.
  boost::asio::awaitable<void> update_sender_key_devices(std::string group,
                                                         std::vector<oriel_binary::Jid> devices) override;

  // -- The account's own sender key of a group (its JID text) --
  // Clears the group's tracking rows (or marks them cold when that fails), then drops the
  // cached entry.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> reset_sender_key_device_tracking(
      std::string group) override;
  // Deletes the own sender key under the LID and the phone-number address, then resets the
  // tracking. Never fails. The caller holds the group's distribution lock.
  boost::asio::awaitable<void> rotate_own_sender_key_state(std::string group);

  // -- GroupMembershipPort --
  boost::asio::awaitable<void> patch_members_added(oriel_binary::Jid group,
                                                   std::vector<cache_store::GroupParticipantInfo> added) override;
  boost::asio::awaitable<void> patch_members_removed(oriel_binary::Jid group, std::vector<std::string> users) override;
  boost::asio::awaitable<void> invalidate_group_metadata(oriel_binary::Jid group) override;
  // Under the distribution lock: a flagged sender-key row whose user is one of the leavers'
  // (any address given, or its other form in the LID-PN mapping), a row that does not
  // parse, or a failed read rotates; then the lock is let go and the store flushed.
  boost::asio::awaitable<void> rotate_sender_key_on_participant_remove(oriel_binary::Jid group,
                                                                      std::vector<RemovedMember> removed) override;
  boost::asio::awaitable<void> force_rotate_own_sender_key(oriel_binary::Jid group) override;

  // -- The participant-hash check --
  // The ack of a message sent with a participant hash: on a different hash the mismatch
  // task is spawned detached; never waits.
  void check_phash_against_ack(const oriel_binary::NodeRef& ack, request::PhashWaiter waiter) override;
  // Drops what the differing hash shows stale: device lists of a direct chat, or the
  // group's sender-key holders (own sender keys deleted when that fails) and, for a group,
  // its metadata. Failures are logged.
  boost::asio::awaitable<void> handle_phash_mismatch(oriel_binary::Jid destination, std::string ours,
                                                     std::string server, bool is_group);

 private:
  // Under the group's lock: a copy of the cached entry patched and published, else the
  // stored metadata invalidated; `what` ("added", "removed") names the change in logs.
  template <class Patch>
  boost::asio::awaitable<void> patch_cached_group(oriel_binary::Jid group, std::string_view what, std::size_t count,
                                                  Patch patch);

  client::ClientContext& ctx_;
  const cache_config::CacheConfig& config_;  // the client's, outlives the service
  Needs peers_;  // set at construction; the ports are filled at assembly
  client::PortRef<signal_store::SignalStorePort> signal_;
  client::PortRef<device_registry::DevicePort> devices_;
  client::PortRef<lid_pn_cache::LidMappingPort> lids_;
  client::PortRef<sender_key_device_cache::SenderKeyDevicePort> sender_key_port_;
  cache_config::GroupCacheHolder group_cache_;
  sender_key_device_cache::SenderKeyDeviceCache sender_key_devices_;
  GroupDevicesMemoCache<ResolvedGroupDevices> group_devices_memo_ = make_group_devices_memo_cache<ResolvedGroupDevices>();
  SkdmTargetsMemoCache<ResolvedGroupDevices> skdm_targets_memo_ = make_skdm_targets_memo_cache<ResolvedGroupDevices>();
  const bool device_memo_enabled_;
};

}  // namespace oriel::groups
