// LID / phone-number learning: the cache over the client's store, the single and batch
// learners with their background writes and the usync reconcile, the encryption address,
// and the move of a number's Signal sessions and identity keys to its LID.

#include "lid_pn_cache/lid_mapping_service.hpp"

#include "usync/specs.hpp"

#include <spdlog/spdlog.h>

#include "address/signal_address.hpp"
#include "lid_pn_cache/encryption_jid.hpp"
#include "lid_pn_cache/lid_migration_sync.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/redaction.hpp"

namespace oriel::lid_pn_cache {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_signal::ProtocolAddress;

namespace {

std::shared_ptr<spdlog::logger> lid_log() { return oriel_core::log::logger("oriel::client::lid_pn"); }

// Each task holds the client (and so the service) through `alive`.
asio::awaitable<void> persist_in_background([[maybe_unused]] std::shared_ptr<const void> alive, LidMappingService& lids, LidPnEntry entry,
                                            bool migrate) {
  auto done = co_await lids.persist_and_migrate(std::move(entry), migrate);
  if (!done) lid_log()->warn("Background LID-PN persist failed: {}", done.error());
}

asio::awaitable<void> persist_batch_in_background([[maybe_unused]] std::shared_ptr<const void> alive, LidMappingService& lids,
                                                  std::vector<LidPnEntry> entries, std::vector<bool> migrate_flags) {
  auto done = co_await lids.persist_and_migrate_batch(std::move(entries), std::move(migrate_flags));
  if (!done) lid_log()->warn("Background LID-PN batch persist failed: {}", done.error());
}

asio::awaitable<void> warm_up_in_background([[maybe_unused]] std::shared_ptr<const void> alive, LidMappingService& lids) {
  auto warmed = co_await lids.warm_up();
  if (!warmed) {
    oriel_core::log::logger("oriel::client::lifecycle")->warn("Failed to warm up LID-PN cache: {}", warmed.error());
  }
}

asio::awaitable<void> reconcile_in_background([[maybe_unused]] std::shared_ptr<const void> alive, LidMappingService& lids,
                                              std::vector<std::string> phones) {
  co_await lids.reconcile_via_usync(std::move(phones));
}

asio::awaitable<void> migrate_in_background([[maybe_unused]] std::shared_ptr<const void> alive, LidMappingService& lids, std::string pn,
                                            std::string lid) {
  co_await lids.migrate_signal_sessions(std::move(pn), std::move(lid));
}

ProtocolAddress address_of(const Jid& jid) { return oriel_binary::to_protocol_address<ProtocolAddress>(jid); }

}  // namespace

LidMappingService::LidMappingService(client::ClientContext& ctx, client::PortRef<signal_store::SignalStorePort> signal,
                                     std::shared_ptr<LidPnCache> cache,
                                     std::shared_ptr<device_topology::DeviceRegistryCache> registry,
                                     std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props,
                                     client::PortRef<LidPort> port)
    : ctx_(ctx),
      signal_(signal),
      cache_(std::move(cache)),
      registry_(std::move(registry)),
      ab_props_(std::move(ab_props)),
      port_(port) {}

asio::awaitable<LidPort::LidAnswer> LidMappingService::query_lids(std::vector<oriel_binary::Jid> jids) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return std::unexpected(request::IqError::not_connected());
  usync::LidQuerySpec spec{std::move(jids), ctx_.generate_request_id()};
  co_return co_await client::execute(ctx_, std::move(spec));
}

asio::awaitable<std::expected<void, oriel_core::Error>> LidMappingService::add_lid_pn_mapping(
    std::string lid_user, std::string pn_user, LearningSource source) {
  co_return co_await add_mapping(std::move(lid_user), std::move(pn_user), source);
}

asio::awaitable<std::optional<std::string>> LidMappingService::add_pairing_mapping(std::string lid_user,
                                                                                   std::string pn_user) {
  auto added = co_await add_mapping(std::move(lid_user), std::move(pn_user), LearningSource::Pairing);
  if (added) co_return std::nullopt;
  co_return added.error().message();
}

device_registry::RegistryParts LidMappingService::registry_parts() const {
  return device_registry::RegistryParts{cache_, registry_, ctx_.persistence_manager()->backend()};
}

device_registry::SignalMigration LidMappingService::signal_migration() {
  // The moves may run in tasks that outlive the caller: the function holds the client.
  return [alive = ctx_.keep_alive(), this](std::string pn, std::string lid) {
    return migrate_in_background(alive, *this, std::move(pn), std::move(lid));
  };
}

// ---- The cache over the store ----

asio::awaitable<std::expected<void, store::StoreError>> LidMappingService::warm_up() {
  auto alive = ctx_.keep_alive();
  co_return co_await warm_up_lid_pn_cache(cache_, ctx_.persistence_manager()->backend());
}

void LidMappingService::spawn_warm_up() { ctx_.runtime()->spawn_detached(warm_up_in_background(ctx_.keep_alive(), *this)); }

asio::awaitable<std::expected<std::optional<LidPnEntry>, store::StoreError>> LidMappingService::get_entry_by_user(Jid jid) {
  auto alive = ctx_.keep_alive();
  co_return co_await get_lid_pn_entry_by_user(cache_, ctx_.persistence_manager()->backend(), std::move(jid));
}

// ---- Single pairs ----

asio::awaitable<LidPnRecordOutcome> LidMappingService::record_in_memory_guarded(std::string lid, std::string phone,
                                                                            LearningSource source,
                                                                            const MutationGuard& guard) {
  // The cache outlives the awaitable: the client holds it, and the caller's guard is its lock.
  return record_lid_pn_in_memory_guarded(cache_, std::move(lid), std::move(phone), source, guard);
}

asio::awaitable<LidPnRecordOutcome> LidMappingService::record_in_memory(std::string lid, std::string phone,
                                                                    LearningSource source) {
  auto alive = ctx_.keep_alive();
  co_return co_await record_lid_pn_in_memory(cache_, std::move(lid), std::move(phone), source);
}

asio::awaitable<std::expected<void, oriel_core::Error>> LidMappingService::add_mapping(std::string lid, std::string phone,
                                                                                   LearningSource source) {
  auto alive = ctx_.keep_alive();
  std::string refused = phone;
  auto outcome = co_await record_in_memory(std::move(lid), std::move(phone), source);
  switch (outcome.kind) {
    case LidPnRecordOutcome::Kind::Recorded:
      co_return co_await persist_and_migrate(std::move(*outcome.entry), outcome.migrate);
    case LidPnRecordOutcome::Kind::NeedsReconcile:
      spawn_usync_reconcile({std::move(refused)});
      break;
    case LidPnRecordOutcome::Kind::Unchanged:
      break;
  }
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<void> LidMappingService::learn_fast(Jid sender, std::optional<Jid> alternate, bool offline) {
  auto alive = ctx_.keep_alive();
  auto learned = fast_learning_pair(sender, alternate);
  if (!learned) co_return;
  std::string phone = learned->pair.pn;
  auto outcome = co_await record_in_memory(std::move(learned->pair.lid), std::move(learned->pair.pn),
                                                  learned->source);
  if (outcome.kind == LidPnRecordOutcome::Kind::NeedsReconcile) {
    spawn_usync_reconcile({std::move(phone)});
    co_return;
  }
  // A message of the offline queue leaves the pair in memory, unmarked: a later learning
  // of it stores it.
  if (outcome.kind != LidPnRecordOutcome::Kind::Recorded || offline) co_return;
  ctx_.runtime()->spawn_detached(persist_in_background(std::move(alive), *this, std::move(*outcome.entry), outcome.migrate));
}

void LidMappingService::spawn_usync_reconcile(std::vector<std::string> phones) {
  if (phones.empty()) return;
  ctx_.runtime()->spawn_detached(reconcile_in_background(ctx_.keep_alive(), *this, std::move(phones)));
}

asio::awaitable<void> LidMappingService::reconcile_via_usync(std::vector<std::string> phones) {
  auto alive = ctx_.keep_alive();
  std::vector<Jid> jids;
  jids.reserve(phones.size());
  for (const auto& p : phones) jids.push_back(Jid::pn(p));
  auto answer = co_await port_->query_lids(std::move(jids));
  if (!answer) {
    lid_log()->debug("LID reconcile usync query failed: {}", answer.error());
    co_return;
  }
  for (auto& m : *answer) {
    auto added = co_await add_mapping(m.lid, m.phone_number, LearningSource::Usync);
    if (!added) {
      lid_log()->warn("LID reconcile persist failed for {} -> {}: {}", oriel_core::text::phone_token(m.phone_number),
                      m.lid, added.error());
    }
  }
}

asio::awaitable<std::expected<void, oriel_core::Error>> LidMappingService::persist_and_migrate(LidPnEntry entry,
                                                                                           bool migrate) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::persist_and_migrate_lid_pn(registry_parts(), std::move(entry), migrate,
                                                                 signal_migration());
}

// ---- Lists ----

asio::awaitable<LidPnBatchRecord> LidMappingService::record_batch_in_memory_guarded(std::vector<LidPnPair> pairs,
                                                                                LearningSource source,
                                                                                const MutationGuard& guard) {
  auto alive = ctx_.keep_alive();
  co_return co_await record_lid_pn_batch_in_memory_guarded(cache_, std::move(pairs), source, guard);
}

asio::awaitable<LidPnBatchRecord> LidMappingService::record_batch_in_memory(std::vector<LidPnPair> pairs,
                                                                        LearningSource source) {
  auto alive = ctx_.keep_alive();
  co_return co_await record_lid_pn_batch_in_memory(cache_, std::move(pairs), source);
}

void LidMappingService::finish_batch_learning(LidPnBatchRecord record) {
  spawn_usync_reconcile(std::move(record.reconcile_phones));
  if (record.entries.empty()) return;
  ctx_.runtime()->spawn_detached(persist_batch_in_background(ctx_.keep_alive(), *this, std::move(record.entries),
                                                             std::move(record.migrate_flags)));
}

asio::awaitable<std::expected<void, oriel_core::Error>> LidMappingService::finish_batch_learning_durably(
    LidPnBatchRecord record) {
  auto alive = ctx_.keep_alive();
  spawn_usync_reconcile(std::move(record.reconcile_phones));
  if (record.entries.empty()) co_return std::expected<void, oriel_core::Error>{};
  co_return co_await persist_and_migrate_batch(std::move(record.entries), std::move(record.migrate_flags));
}

asio::awaitable<void> LidMappingService::learn_batch(std::vector<LidPnPair> pairs, LearningSource source) {
  auto alive = ctx_.keep_alive();
  auto record = co_await record_batch_in_memory(std::move(pairs), source);
  finish_batch_learning(std::move(record));
}

asio::awaitable<void> LidMappingService::learn_batch_guarded(std::vector<LidPnPair> pairs, LearningSource source,
                                                                  const MutationGuard& guard) {
  auto alive = ctx_.keep_alive();
  auto record = co_await record_batch_in_memory_guarded(std::move(pairs), source, guard);
  finish_batch_learning(std::move(record));
}

asio::awaitable<std::expected<std::vector<store::LidPnMappingEntry>, oriel_core::Error>> LidMappingService::persist_batch(
    std::vector<LidPnEntry> entries) {
  auto alive = ctx_.keep_alive();
  co_return co_await persist_lid_pn_batch(cache_, ctx_.persistence_manager()->backend(), std::move(entries));
}

asio::awaitable<void> LidMappingService::migrate_batch(std::vector<store::LidPnMappingEntry> rows,
                                                   std::vector<bool> migrate_flags) {
  auto alive = ctx_.keep_alive();
  co_await device_registry::migrate_lid_pn_batch(registry_parts(), std::move(rows), std::move(migrate_flags),
                                                 signal_migration());
}

asio::awaitable<std::expected<void, oriel_core::Error>> LidMappingService::persist_and_migrate_batch(
    std::vector<LidPnEntry> entries, std::vector<bool> migrate_flags) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::persist_and_migrate_lid_pn_batch(registry_parts(), std::move(entries),
                                                                       std::move(migrate_flags), signal_migration());
}

asio::awaitable<void> LidMappingService::handle_migration_mapping_sync(std::optional<std::vector<std::uint8_t>> payload) {
  auto alive = ctx_.keep_alive();
  std::shared_ptr<const oriel_core::store::AbPropsCache> props = port_->ab_props();
  // Without the server's properties every flag reads its default (off).
  if (!props) props = std::make_shared<const oriel_core::store::AbPropsCache>();
  co_await lid_pn_cache::handle_lid_migration_mapping_sync(registry_parts(), ctx_.persistence_manager(), std::move(props), ctx_.runtime(),
                                                           std::move(payload), signal_migration());
}

// ---- Addresses ----

asio::awaitable<Jid> LidMappingService::resolve_encryption_jid(Jid jid) {
  auto alive = ctx_.keep_alive();
  co_return co_await lid_pn_cache::resolve_encryption_jid(cache_, std::move(jid));
}

asio::awaitable<std::optional<Jid>> LidMappingService::swap_pn_lid_namespace(Jid jid) {
  auto alive = ctx_.keep_alive();
  co_return co_await lid_pn_cache::swap_pn_lid_namespace(cache_, std::move(jid));
}

// ---- Signal state ----

asio::awaitable<bool> LidMappingService::migrate_signal_sessions(std::string phone, std::string lid,
                                                                       MigrationFlush flush) {
  auto alive = ctx_.keep_alive();
  std::shared_ptr<store::SignalStore> backend = ctx_.persistence_manager()->backend();
  auto cache = signal_->cache();
  // A user without any Signal state is spared the probes; a failing query counts as state.
  auto has_state = co_await cache->has_state_for_user(phone, backend);
  if (has_state && !*has_state) co_return false;

  const auto regular = co_await migrate_signal_sessions_with_backend(Jid::pn(phone), Jid::lid(lid), backend);
  const auto hosted =
      co_await migrate_signal_sessions_with_backend(Jid(phone, Server::Hosted), Jid(lid, Server::HostedLid), backend);
  const bool moved = regular.sessions_migrated != 0 || hosted.sessions_migrated != 0;
  if (flush == MigrationFlush::LeaveToCaller) co_return moved;

  auto changed = [](const SignalMigrationStats& s) {
    return s.sessions_migrated != 0 || s.identities_migrated != 0 || s.pn_identities_dropped != 0 ||
           s.stale_pn_sessions_dropped != 0;
  };
  bool write_back = changed(regular) || changed(hosted);
  if (!write_back) write_back = co_await cache->has_pending_pairwise_writes_for_user(phone);
  if (write_back) {
    // The batch-safe flush: during the offline drain it goes through the inbound commit, so
    // no ratchet state lands ahead of the messages it decrypted.
    auto flushed = co_await signal_->flush_signal_cache_batch_safe();
    if (!flushed) lid_log()->warn("Failed to flush signal cache after migration: {}", flushed.error());
  }
  co_return moved;
}

asio::awaitable<LidMappingService::SignalMigrationStats> LidMappingService::migrate_signal_sessions_with_backend(
    Jid pn, Jid lid, std::shared_ptr<store::SignalStore> backend) {
  auto alive = ctx_.keep_alive();
  auto log = lid_log();
  auto cache = signal_->cache();
  SignalMigrationStats stats;
  for (std::uint16_t d = 0; d < 100; ++d) {
    const Jid pn_device = pn.with_device(d);
    const Jid lid_device = lid.with_device(d);
    const ProtocolAddress p = address_of(pn_device);
    const ProtocolAddress l = address_of(lid_device);
    auto p_lock = co_await signal_->session_lock_for(std::string(p.as_str()));
    auto l_lock = co_await signal_->session_lock_for(std::string(l.as_str()));
    const bool p_first = address::cmp_for_lock_order(pn_device, lid_device) != std::strong_ordering::greater;
    auto first = co_await oriel_core::sync::Mutex::lock_owned(p_first ? p_lock : l_lock);
    auto second = co_await oriel_core::sync::Mutex::lock_owned(p_first ? l_lock : p_lock);

    bool session_moved = false;
    auto loan = co_await cache->checkout_session(p, backend);
    if (!loan) {
      ++stats.session_errors;
      ++stats.pn_sessions_seen;
      log->warn("Skipping session migration for {}: {:#}", address::observe_protocol_address(p), *loan.error());
    } else if (!loan->record) {
      cache->cancel_session_checkout(p, loan->token, loan->epoch);
    } else {
      ++stats.pn_sessions_seen;
      // The number's session wins over one already at the LID address, unless that one was
      // written later in this process: the peer moved to it meanwhile (a message decrypted
      // there), and overwriting it would break the session the peer now uses.
      bool lid_newer = false;
      {
        auto sessions = co_await cache->lock_sessions();
        lid_newer = sessions->written_order(l.as_str()) > sessions->written_order(p.as_str());
        if (lid_newer) sessions->delete_(p.as_str());
      }
      if (lid_newer) {
        ++stats.stale_pn_sessions_dropped;
        log->info("Kept the newer session at {}; dropped the one at {}", l.as_str(),
                  address::observe_protocol_address(p));
      } else {
        co_await cache->put_session(l, std::move(*loan->record));
        {
          auto sessions = co_await cache->lock_sessions();
          sessions->delete_(p.as_str());
        }
        ++stats.sessions_migrated;
        session_moved = true;
        log->info("Migrated session {} -> {} (PN wins on conflict)", address::observe_protocol_address(p), l.as_str());
      }
    }

    auto pn_key = co_await cache->get_identity(p, backend);
    if (!pn_key) {
      ++stats.identity_errors;
      log->warn("Skipping identity migration for {}: {:#}", address::observe_protocol_address(p), *pn_key.error());
    } else if (*pn_key) {
      auto lid_key = co_await cache->get_identity(l, backend);
      if (!lid_key) {
        ++stats.identity_errors;
        log->warn("Skipping identity migration {} -> {}: failed to read LID identity: {:#}",
                  address::observe_protocol_address(p), l.as_str(), *lid_key.error());
      } else if (*lid_key) {
        // The LID address keeps its key. A session that just moved was built against the
        // number's key, so a different one there is worth a line.
        if (session_moved && **lid_key != **pn_key) {
          log->warn("Migrated session {} -> {} under a different identity key than the LID address holds",
                    address::observe_protocol_address(p), l.as_str());
        }
        co_await cache->delete_identity(p);
        ++stats.pn_identities_dropped;
      } else {
        co_await cache->put_identity(l, **pn_key);
        co_await cache->delete_identity(p);
        ++stats.identities_migrated;
        log->info("Migrated identity {} -> {}", address::observe_protocol_address(p), l.as_str());
      }
    }
    second.unlock();
    first.unlock();
  }
  co_return stats;
}

}  // namespace oriel::lid_pn_cache
