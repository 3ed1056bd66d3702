#include "lid_pn_cache/lid_migration_sync.hpp"

#include "oriel_core/log.hpp"

namespace oriel::lid_pn_cache {

boost::asio::awaitable<void> handle_lid_migration_mapping_sync(
    device_registry::RegistryParts parts, std::shared_ptr<store::PersistenceManager> persistence,
    std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props, std::shared_ptr<oriel_core::runtime::Runtime> runtime,
    std::optional<std::vector<std::uint8_t>> payload, device_registry::SignalMigration signal_migration) {
  auto log = oriel_core::log::logger("oriel::client::lid_pn");
  auto pairs = migration_sync_pairs(payload);
  if (!pairs) co_return;
  // Not a weak source: nothing is refused, so there is nothing to reconcile.
  auto record = co_await record_lid_pn_batch_in_memory(parts.lid_pn, std::move(*pairs),
                                                       LearningSource::MigrationSyncLatest);
  if (!record.entries.empty()) {
    auto rows = co_await persist_lid_pn_batch(parts.lid_pn, parts.backend, std::move(record.entries));
    if (!rows) {
      log->warn("Failed to persist migration mappings: {}", rows.error());
      co_return;
    }
    auto migration = device_registry::migrate_lid_pn_batch(parts, std::move(*rows), std::move(record.migrate_flags),
                                                           std::move(signal_migration));
    runtime->spawn_detached(std::move(migration));
  }
  if (persistence->get_device_snapshot()->device.lid_migrated) co_return;
  if (!co_await ab_props->is_enabled(oriel_core::store::ab_props::kLidOneOnOneMigrationEnabled)) co_return;
  log->info("Account is 1:1-LID-migrated (primary mapping sync)");
  store::DeviceCommand migrated(store::DeviceCommand::SetLidMigrated{true});
  co_await persistence->process_command(std::move(migrated));
}

}  // namespace oriel::lid_pn_cache
