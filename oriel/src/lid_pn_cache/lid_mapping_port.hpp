#pragma once

// LidMappingPort: the LID mapping as its peers use it (receive, send, devices, groups,
// sessions, retries, the own-device work): the LID-PN cache, the pairs learned from a
// message or a list, the stored pair of a JID, the encryption address of a JID, the move of
// a number's Signal state to its LID, and the registry's collaborators. Every call may come
// from any task; operations named `_guarded` need the caller to hold the cache's mutation
// lock until their awaitable completes.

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

namespace oriel::lid_pn_cache {

class LidMappingPort {
 public:
  // How a Signal-state move makes itself durable: the batch-safe flush, or none for a
  // caller that holds the message permit and relies on its own commit.
  enum class MigrationFlush : std::uint8_t { BatchSafe, LeaveToCaller };

  virtual ~LidMappingPort() = default;

  virtual const std::shared_ptr<LidPnCache>& cache() const = 0;
  // The registry's collaborators over the client's store backend.
  virtual device_registry::RegistryParts registry_parts() const = 0;
  // The move of a number's Signal state to its LID, as the registry's migrations call it.
  virtual device_registry::SignalMigration signal_migration() = 0;

  // The pair of a LID or phone-number JID, from the cache or else the store.
  virtual boost::asio::awaitable<std::expected<std::optional<LidPnEntry>, store::StoreError>> get_entry_by_user(
      oriel_binary::Jid jid) = 0;
  // Records the pair, then stores and, when asked, migrates it; fails only with the store
  // write's error.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> add_mapping(std::string lid,
                                                                                    std::string phone,
                                                                                    LearningSource source) = 0;
  // The pair a received message teaches (sender and its alternate).
  virtual boost::asio::awaitable<void> learn_fast(oriel_binary::Jid sender,
                                                  std::optional<oriel_binary::Jid> alternate, bool offline) = 0;
  // A list of pairs, recorded, then stored and migrated in a task.
  virtual boost::asio::awaitable<void> learn_batch(std::vector<LidPnPair> pairs, LearningSource source) = 0;
  virtual boost::asio::awaitable<void> learn_batch_guarded(std::vector<LidPnPair> pairs, LearningSource source,
                                                           const MutationGuard& guard) = 0;
  virtual boost::asio::awaitable<LidPnBatchRecord> record_batch_in_memory_guarded(std::vector<LidPnPair> pairs,
                                                                                  LearningSource source,
                                                                                  const MutationGuard& guard) = 0;
  virtual void finish_batch_learning(LidPnBatchRecord record) = 0;
  // As finish_batch_learning, but the batch is stored and migrated before it returns; fails
  // with the store write's error.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> finish_batch_learning_durably(
      LidPnBatchRecord record) = 0;
  // Asks the server for these numbers' LIDs in a detached task; returns at once.
  virtual void spawn_usync_reconcile(std::vector<std::string> phones) = 0;
  // The account's own LID migration mapping sync (own-device messages only).
  virtual boost::asio::awaitable<void> handle_migration_mapping_sync(
      std::optional<std::vector<std::uint8_t>> payload) = 0;

  virtual boost::asio::awaitable<oriel_binary::Jid> resolve_encryption_jid(oriel_binary::Jid jid) = 0;
  virtual boost::asio::awaitable<std::optional<oriel_binary::Jid>> swap_pn_lid_namespace(oriel_binary::Jid jid) = 0;
  // Moves the number's sessions and identity keys to the LID's addresses; true when a
  // session moved. Never fails.
  virtual boost::asio::awaitable<bool> migrate_signal_sessions(std::string phone, std::string lid,
                                                               MigrationFlush flush = MigrationFlush::BatchSafe) = 0;
};

}  // namespace oriel::lid_pn_cache
