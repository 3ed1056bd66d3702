#pragma once

// The devices of every user the account talks to: the registry of device lists over the
// store (reads, guarded writes, the clean-up of devices that can no longer be trusted),
// the lookup that asks the server for the lists the registry lacks (one usync query for
// the misses, a bounded authoritative refresh), the sync of the account's own list, the
// unknown-device sync queued during offline delivery, and the device sets of a send.
//
// Owns:      the device topology (write generations per user) and the registry cache (shared
//            with the LID mapping, which moves rows to a learned LID), the pending
//            device-sync set, the lookup's binding (a test's replacement, under its own
//            mutex).
// Needs:     ClientContext (IQs, store, runtime, own JIDs, keep_alive, the connection's
//            offline-delivery flag), the Signal store (sessions of dropped devices), the LID
//            mapping (lookup keys, learning the pairs an answer carries, the registry's
//            collaborators), the sender-key device port (rows of dropped devices), the device
//            port (the lookup the device sets of a send ask: this service's own unless a test
//            replaces it).
// Provides:  DevicePort (send, receive, groups, retries, sessions, login; the device
//            notifications' sync host). Also, outside the port slots: the DeviceSyncHost the
//            lookup and the device notifications work on (itself unless a test sets
//            another), and ConnectionScopedPort (the pending device syncs dropped at every
//            connection's end).
// Tasks:     the immediate sync of an unknown device; it holds the client (keep_alive).
// Threads:   every call may come from any task. Operations named `_guarded` need the caller
//            to hold the registry lock until their awaitable completes. Lock order: the
//            LID-PN mutation lock, the registry lock, then a cache's own lock; no query is
//            awaited under them. Log targets "oriel::client::device_registry", "oriel::usync".

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_registry.hpp"
#include "oriel/device_registry/device_resolution.hpp"
#include "oriel/device_registry/user_lookup_keys.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "pending_device_sync/pending_device_sync.hpp"
#include "usync/device_list.hpp"
#include "device_registry/device_sync_host.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::sender_key_device_cache {
class SenderKeyDevicePort;
}  // namespace oriel::sender_key_device_cache

namespace oriel::cache_store {
struct GroupInfo;
}  // namespace oriel::cache_store

namespace oriel::device_registry {

class DeviceService final : public DevicePort,
                            public DeviceSyncHost,
                            public client::ConnectionScopedPort {
 public:
  using Provides = client::Provides<DevicePort>;

  using DeviceJids = std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>;

  struct Needs {
    client::PortRef<signal_store::SignalStorePort> signal;
    client::PortRef<lid_pn_cache::LidMappingPort> lids;
    client::PortRef<sender_key_device_cache::SenderKeyDevicePort> sender_key_devices;
    client::PortRef<DevicePort> lookup;
  };

  DeviceService(client::ClientContext& ctx, std::shared_ptr<device_topology::DeviceTopology> topology,
                std::shared_ptr<device_topology::DeviceRegistryCache> registry, Needs needs);
  ~DeviceService() override;
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  const std::shared_ptr<device_topology::DeviceTopology>& topology() const override { return topology_; }
  const std::shared_ptr<device_topology::DeviceRegistryCache>& registry_cache() const { return registry_; }
  // The registry's collaborators over the client's store backend.
  RegistryParts registry_parts() const;
  // ---- DevicePort: the lookup's and the registry's calls below, and ----
  boost::asio::awaitable<void> invalidate_user(std::string user) override;
  // ---- DeviceSyncHost: the registry's collaborators and the cleanup calls below, and ----
  RegistryParts registry_parts() override;
  boost::asio::awaitable<void> learn_lid_pn_mappings_batch_guarded(std::vector<lid_pn_cache::LidPnPair> pairs,
                                                                   lid_pn_cache::LearningSource source, bool defer,
                                                                   const lid_pn_cache::MutationGuard& guard) override;
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid, std::string pn, lid_pn_cache::LearningSource source) override;
  // ---- ConnectionScopedPort ----
  boost::asio::awaitable<void> drop_connection_scoped() override;

  // -- Registry reads (no lock) --
  boost::asio::awaitable<UserLookupKeys> resolve_lookup_keys(std::string user);
  boost::asio::awaitable<UserLookupKeys> resolve_lookup_keys_for_jid(oriel_binary::Jid jid);
  boost::asio::awaitable<std::optional<store::DeviceListRecord>> load_device_record(std::string user);
  boost::asio::awaitable<std::optional<std::vector<oriel_binary::Jid>>> get_devices_from_registry(oriel_binary::Jid jid);
  boost::asio::awaitable<bool> has_device(std::string user, std::uint16_t device) override;
  boost::asio::awaitable<bool> is_from_known_device(oriel_binary::Jid jid) override;

  // -- Registry writes --
  // A device-list answer, with the mutation lock and the registry lock held by the caller.
  boost::asio::awaitable<DeviceJids> process_device_list_response_guarded(usync::DeviceListResponse response,
                                                                          const device_topology::RegistryGuard& guard,
                                                                          bool authoritative);
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_lists_guarded(
      std::vector<store::DeviceListRecord> records, const device_topology::RegistryGuard& guard);
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_list_guarded(
      store::DeviceListRecord record, const device_topology::RegistryGuard& guard);
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_list(store::DeviceListRecord record);
  // Deletes the sessions of the record's companion devices; writes no record, takes no lock.
  boost::asio::awaitable<void> clear_device_record(std::string user, store::DeviceListRecord record) override;
  // The sessions of those devices under the user's four address forms, then the batch-safe
  // flush (logged on failure).
  boost::asio::awaitable<void> delete_sessions_for_devices(std::string user, std::vector<std::uint16_t> devices) override;
  // The device's sender-key rows under the four forms in one store call, then the cached
  // groups listing it. A store error is returned and leaves the cache alone.
  boost::asio::awaitable<std::expected<void, store::StoreError>> delete_sender_key_rows_for_device(std::string user,
                                                                                                  std::uint16_t device) override;
  // The registry part of the identity-change task: for a contact's primary device, its
  // companions' sessions go and its registry entries are dropped.
  boost::asio::awaitable<void> clear_registry_after_identity_change(oriel_binary::Jid device) override;
  boost::asio::awaitable<void> invalidate_device_cache(std::string user);
  boost::asio::awaitable<void> invalidate_device_cache_guarded(std::string user,
                                                               const device_topology::RegistryGuard& guard);
  boost::asio::awaitable<void> migrate_device_registry_on_lid_discovery(std::string phone, std::string lid);

  // -- Device sets of a send --
  boost::asio::awaitable<std::expected<DmDevices, oriel_core::Error>> resolve_dm_devices_uncached(
      oriel_binary::Jid requested, oriel_binary::Jid wire, bool force_refresh) override;
  boost::asio::awaitable<DeviceJids> resolve_group_devices_uncached(std::shared_ptr<const cache_store::GroupInfo> group,
                                                                    bool force_refresh) override;

  // -- The lookup --
  // The registry binding the lookup works on: this service, holding the client while it is
  // used, or the one a test set in its place. Once the client is gone, none: every lookup
  // fails with "device registry is not attached".
  std::shared_ptr<DeviceSyncHost> device_sync_host() override;
  // A test's binding in place of this service's own; set before the client connects.
  void set_device_sync_host(std::shared_ptr<DeviceSyncHost> host);
  // The users of `jids` (each in account form) from the registry, the misses fetched in one
  // query; registry devices first, then the fetched ones. Any failure of the fetch fails
  // the call.
  boost::asio::awaitable<DeviceJids> get_user_devices(std::vector<oriel_binary::Jid> jids) override;
  boost::asio::awaitable<DeviceJids> get_user_devices_owned(std::vector<oriel_binary::Jid> jids) override;
  // An authoritative fetch of every user's list, the registry not read.
  boost::asio::awaitable<DeviceJids> refresh_user_devices(std::vector<oriel_binary::Jid> jids) override;
  // One query (not authoritative), or up to three complete queries each applied only when
  // no registry write touched its users meanwhile. No lock is held while a query is out.
  boost::asio::awaitable<DeviceJids> fetch_user_devices_with_freshness(std::vector<oriel_binary::Jid> users,
                                                                       bool authoritative);
  // The guarded apply of an authoritative pass: none when the registry changed since
  // `snapshot` (nothing written).
  boost::asio::awaitable<std::expected<std::optional<std::vector<oriel_binary::Jid>>, oriel_core::Error>>
  try_process_refreshed_device_list_response(std::shared_ptr<const usync::DeviceListResponse> answer,
                                             std::uint64_t snapshot);
  // Under the mutation lock and then the registry lock: learns the answer's LID pairs and
  // writes its device lists. Dropping it releases what it holds.
  boost::asio::awaitable<DeviceJids> process_device_list_response(std::shared_ptr<const usync::DeviceListResponse> answer,
                                                                  bool authoritative);
  // The answer's LID pairs learned as one usync batch; fails with "client ownership
  // unavailable during device sync" when there are pairs and no lookup binding.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> learn_device_list_mappings_guarded(
      std::shared_ptr<const usync::DeviceListResponse> answer, const lid_pn_cache::LidPnCache::MutationGuard& guard);
  // The account's own phone-number and LID users queried with the stored hashes as hints.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> sync_own_device_list() override;

  // -- Unknown devices --
  // Fetches the user's list at once in a detached task, or queues it while offline delivery
  // runs; a user already pending is not scheduled again.
  boost::asio::awaitable<void> schedule_unknown_device_sync(oriel_binary::Jid jid) override;
  // The end of offline delivery: every pending user fetched in one lookup (re-queued on
  // failure).
  boost::asio::awaitable<void> flush_pending_device_sync() override;
  const std::shared_ptr<pending_device_sync::PendingDeviceSync>& pending_device_sync() const { return pending_; }

 private:
  client::ClientContext& ctx_;
  client::PortRef<signal_store::SignalStorePort> signal_;                             // outlives the service
  client::PortRef<lid_pn_cache::LidMappingPort> lids_;                                // outlives the service
  client::PortRef<sender_key_device_cache::SenderKeyDevicePort> sender_key_devices_;  // filled at assembly
  client::PortRef<DevicePort> lookup_;                                                 // filled at assembly
  std::shared_ptr<device_topology::DeviceTopology> topology_;                       // set before start
  std::shared_ptr<device_topology::DeviceRegistryCache> registry_;                  // set before start
  std::shared_ptr<pending_device_sync::PendingDeviceSync> pending_ =
      std::make_shared<pending_device_sync::PendingDeviceSync>();
  mutable std::mutex host_m_;
  std::shared_ptr<DeviceSyncHost> host_;  // under host_m_; a test's replacement or null
};

}  // namespace oriel::device_registry
