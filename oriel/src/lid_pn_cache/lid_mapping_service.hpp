#pragma once

// The account's knowledge of which LID stands for which phone number: the LID-PN cache over
// the store, the single and batch learners with their background writes and the server
// reconcile, the encryption address of a JID, and the move of a number's device-list row
// and Signal state (sessions, identity keys) to its LID once the pair is learned.
//
// Owns:      the LID-PN cache.
// Needs:     ClientContext (runtime, store, IQs, keep_alive), the Signal store (session
//            locks, cache, batch-safe flush), the registry cache (rows moved to the LID), the
//            A/B properties (filled by the post-login sequence), and the LID port (this
//            service's own unless a test replaces it: the reconcile's query and the
//            properties go through it).
// Provides:  LidMappingPort (learning, lookups, encryption addresses and the Signal moves,
//            to receive, send, devices, groups, history and linking); LidPort (the server's
//            LIDs for numbers, the properties, linking's own pair).
// Tasks:     background stores and migrations of learned pairs, the reconcile query, the
//            warm-up; each holds the client (keep_alive) and logs its failure under
//            "oriel::client::lid_pn".
// Threads:   every call may come from any task. Operations named `_guarded` need the caller
//            to hold the cache's mutation lock until their awaitable completes. Lock order:
//            the mutation lock, the registry lock, then a cache's own lock; the Signal moves
//            run with neither of the first two nor any session lock held.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_registry.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store
namespace oriel::lid_pn_cache {
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel_core::store {
class AbPropsCache;
}  // namespace oriel_core::store

namespace oriel::device_topology {
class DeviceTopology;
class DeviceRegistryCache;
}  // namespace oriel::device_topology

namespace oriel::lid_pn_cache {

class LidMappingService final : public LidMappingPort, public LidPort {
 public:
  using Provides = client::Provides<LidMappingPort, LidPort>;

  LidMappingService(client::ClientContext& ctx, client::PortRef<signal_store::SignalStorePort> signal,
                    std::shared_ptr<LidPnCache> cache, std::shared_ptr<device_topology::DeviceRegistryCache> registry,
                    std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props, client::PortRef<LidPort> port);

  // ---- LidPort ----
  boost::asio::awaitable<LidAnswer> query_lids(std::vector<oriel_binary::Jid> jids) override;
  std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props() override { return ab_props_; }
  boost::asio::awaitable<std::optional<std::string>> add_pairing_mapping(std::string lid_user,
                                                                         std::string pn_user) override;
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_lid_pn_mapping(
      std::string lid_user, std::string pn_user, LearningSource source) override;
  LidMappingService(const LidMappingService&) = delete;
  LidMappingService& operator=(const LidMappingService&) = delete;

  const std::shared_ptr<LidPnCache>& cache() const override { return cache_; }
  // The registry's collaborators over the client's store backend.
  device_registry::RegistryParts registry_parts() const override;
  // The move of a number's Signal state to its LID, as the registry's migrations call it;
  // the function and each awaitable it makes keep the client alive.
  device_registry::SignalMigration signal_migration() override;

  // -- The cache over the store --
  // Loads every stored pair into the cache once (start of services).
  boost::asio::awaitable<std::expected<void, store::StoreError>> warm_up();
  // warm_up in a detached task that logs a store error ("Failed to warm up LID-PN cache:
  // {}", warn, "oriel::client::lifecycle").
  void spawn_warm_up();
  // The pair of a LID or phone-number JID, from the cache or else the store.
  boost::asio::awaitable<std::expected<std::optional<LidPnEntry>, store::StoreError>> get_entry_by_user(
      oriel_binary::Jid jid) override;

  // -- Learning pairs --
  boost::asio::awaitable<LidPnRecordOutcome> record_in_memory_guarded(std::string lid, std::string phone,
                                                                      LearningSource source, const MutationGuard& guard);
  boost::asio::awaitable<LidPnRecordOutcome> record_in_memory(std::string lid, std::string phone, LearningSource source);
  // Records the pair (lock released before the store write), then stores and, when asked,
  // migrates it; a refused pair starts a reconcile. Fails only with the store write's error.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_mapping(std::string lid, std::string phone,
                                                                            LearningSource source) override;
  // The pair a received message teaches (sender and its alternate). Waits for the recording
  // only; the store write runs in a task, and an offline message starts none.
  boost::asio::awaitable<void> learn_fast(oriel_binary::Jid sender, std::optional<oriel_binary::Jid> alternate,
                                          bool offline) override;
  // Asks the server for these numbers' LIDs in one query, in a detached task; returns at
  // once. Nothing for an empty list. May be called under the mutation lock.
  void spawn_usync_reconcile(std::vector<std::string> phones) override;
  // The reconcile task's body: the query, then add_mapping for each answer pair.
  boost::asio::awaitable<void> reconcile_via_usync(std::vector<std::string> phones);
  // Writes the pair, marks it and, with `migrate`, moves the registry row and then the
  // Signal state ("persisting LID-PN mapping: {}" on a failed write, nothing moved).
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_and_migrate(LidPnEntry entry, bool migrate);

  // -- Learning lists --
  boost::asio::awaitable<LidPnBatchRecord> record_batch_in_memory_guarded(std::vector<LidPnPair> pairs,
                                                                          LearningSource source,
                                                                          const MutationGuard& guard) override;
  boost::asio::awaitable<LidPnBatchRecord> record_batch_in_memory(std::vector<LidPnPair> pairs, LearningSource source);
  // Starts the reconcile of the refused numbers, then (with entries) a detached task that
  // stores and migrates the batch. Never waits.
  void finish_batch_learning(LidPnBatchRecord record) override;
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> finish_batch_learning_durably(
      LidPnBatchRecord record) override;
  boost::asio::awaitable<void> learn_batch(std::vector<LidPnPair> pairs, LearningSource source) override;
  boost::asio::awaitable<void> learn_batch_guarded(std::vector<LidPnPair> pairs, LearningSource source,
                                                   const MutationGuard& guard) override;
  boost::asio::awaitable<std::expected<std::vector<store::LidPnMappingEntry>, oriel_core::Error>> persist_batch(
      std::vector<LidPnEntry> entries);
  boost::asio::awaitable<void> migrate_batch(std::vector<store::LidPnMappingEntry> rows, std::vector<bool> migrate_flags);
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_and_migrate_batch(
      std::vector<LidPnEntry> entries, std::vector<bool> migrate_flags);
  // The account's own LID migration mapping sync (callers pass own-device messages only).
  boost::asio::awaitable<void> handle_migration_mapping_sync(std::optional<std::vector<std::uint8_t>> payload) override;

  // -- Addresses --
  boost::asio::awaitable<oriel_binary::Jid> resolve_encryption_jid(oriel_binary::Jid jid) override;
  boost::asio::awaitable<std::optional<oriel_binary::Jid>> swap_pn_lid_namespace(oriel_binary::Jid jid) override;

  // -- Moving Signal state to the LID --
  struct SignalMigrationStats {
    std::uint64_t sessions_migrated = 0;
    std::uint64_t session_errors = 0;
    std::uint64_t pn_sessions_seen = 0;
    std::uint64_t identities_migrated = 0;
    std::uint64_t pn_identities_dropped = 0;
    std::uint64_t identity_errors = 0;
    // Phone-number sessions dropped because the LID address held a newer one.
    std::uint64_t stale_pn_sessions_dropped = 0;
  };
  // Moves the number's sessions and identity keys (devices 0..99, regular then hosted
  // forms) to the LID's addresses; true when a session moved. Never fails. The caller holds
  // no session lock, no mutation lock and no registry lock.
  boost::asio::awaitable<bool> migrate_signal_sessions(std::string phone, std::string lid,
                                                       MigrationFlush flush = MigrationFlush::BatchSafe) override;
  // One pair of user JIDs (their devices replaced by 0..99), under both session locks of
  // each device number taken in lock order.
  boost::asio::awaitable<SignalMigrationStats> migrate_signal_sessions_with_backend(
      oriel_binary::Jid pn, oriel_binary::Jid lid, std::shared_ptr<store::SignalStore> backend);

 private:
  client::ClientContext& ctx_;
  client::PortRef<signal_store::SignalStorePort> signal_;            // outlives the service
  std::shared_ptr<LidPnCache> cache_;                                // set before start
  std::shared_ptr<device_topology::DeviceRegistryCache> registry_;  // set before start
  std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props_;  // set at construction
  client::PortRef<LidPort> port_;                                    // filled at assembly
};

}  // namespace oriel::lid_pn_cache
