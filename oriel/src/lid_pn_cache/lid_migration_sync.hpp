#pragma once

// The account's own LID migration mapping sync: its pairs are learned as
// migration_sync_latest, written to the store within the handling of the message, and
// migrated in a detached task; then, once, the account is marked LID-migrated when the
// server's property allows it. Callers pass only messages from the account's own devices.
// Log lines go out under "oriel::client::lid_pn".

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_registry.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/store/ab_props.hpp"

namespace oriel::lid_pn_cache {

// Everything but the migrations completes before the awaitable does; the migrations run
// in a task on `runtime` that keeps what it uses. No payload, undecodable bytes or a
// failed store write end it early (then the account is not marked).
boost::asio::awaitable<void> handle_lid_migration_mapping_sync(
    device_registry::RegistryParts parts, std::shared_ptr<store::PersistenceManager> persistence,
    std::shared_ptr<const oriel_core::store::AbPropsCache> ab_props, std::shared_ptr<oriel_core::runtime::Runtime> runtime,
    std::optional<std::vector<std::uint8_t>> payload, device_registry::SignalMigration signal_migration);

}  // namespace oriel::lid_pn_cache
