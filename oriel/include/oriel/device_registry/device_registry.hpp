#pragma once

// The device registry: one DeviceListRecord per user, stored under the user's canonical
// key (the LID when known), cached in the DeviceRegistryCache, and versioned in the
// topology. Reads try every key of a user in the cache before the store and take no lock;
// writers hold the registry lock (the `_guarded` forms take its guard) and record every
// store or drop of a cached list in the topology.
//
// The operations take their collaborators in a RegistryParts value (shared handles, so
// the coroutines keep them alive). A guard passed by reference must be held until the
// awaitable completes. Failures are logged (target "oriel::client::device_registry") and
// reach the caller only where a result type says so; keys in log lines appear as their
// per-process tokens.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/user_lookup_keys.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/store/records.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::device_registry {

using device_topology::RegistryGuard;
using store::DeviceListRecord;

struct RegistryParts {
  std::shared_ptr<lid_pn_cache::LidPnCache> lid_pn;
  std::shared_ptr<device_topology::DeviceRegistryCache> registry;
  std::shared_ptr<store::ProtocolStore> backend;

  device_topology::DeviceTopology& topology() const { return *registry->topology(); }
};

// ---- Reads (no lock) ----

// The user's record (the caller's own copy), from the cache under any of its keys, else
// from the store (the cache then receives a copy under the record's user).
boost::asio::awaitable<std::optional<DeviceListRecord>> load_device_record(RegistryParts parts, std::string user);

// The device JIDs of the JID's user from the first record that gives at least one.
boost::asio::awaitable<std::optional<std::vector<oriel_binary::Jid>>> get_devices_from_registry(RegistryParts parts,
                                                                                                oriel_binary::Jid jid);

// Whether `device` is recorded for the user; device 0 always is.
boost::asio::awaitable<bool> has_device(RegistryParts parts, std::string user, std::uint16_t device);
boost::asio::awaitable<bool> is_from_known_device(RegistryParts parts, oriel_binary::Jid jid);

// The JIDs of a record's devices on the given JID's user, server and integrator (agent 0),
// a hosted device moved to the hosted form; ids above 65535 are logged and left out.
// Record order, neither sorted nor de-duplicated.
std::vector<oriel_binary::Jid> reconstruct_device_jids(const oriel_binary::Jid& jid, const DeviceListRecord& record);

// ---- Writes (registry lock) ----

// Stores one user's record under its canonical key: cache first (recording canonical,
// phone-number and given key), then the store; a record given under a phone number whose
// LID is known also drops the row and cache entry under the phone number. Only the store
// write fails, with "Failed to update device list in backend" over the store error.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_list_guarded(RegistryParts parts,
                                                                                         DeviceListRecord record,
                                                                                         const RegistryGuard& guard);
// The same under the registry lock, released whatever the outcome.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_list(RegistryParts parts,
                                                                                 DeviceListRecord record);

// The batch form of a device-list answer: every record moved to its canonical key and
// cached, one store call for all, then the rows left under other keys dropped. Fails with
// "Failed to update device lists in backend" over the store error (stale rows then stay).
boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_lists_guarded(
    RegistryParts parts, std::vector<DeviceListRecord> records, const RegistryGuard& guard);

// Forgets the user's devices: each key dropped from the cache, its row deleted, dropped
// again. Store failures are logged.
boost::asio::awaitable<void> invalidate_device_cache_guarded(RegistryParts parts, std::string user,
                                                             const RegistryGuard& guard);
boost::asio::awaitable<void> invalidate_device_cache(RegistryParts parts, std::string user);

// The companion devices of a record (not 0, at most 65535), in record order: the devices
// whose sessions go when the user's device identity changed.
std::vector<std::uint16_t> companion_removal_list(const DeviceListRecord& record);

// ---- Moving a user to its LID ----

// Under the registry lock: the phone number's stored row, if any, becomes the LID's row
// (replacing it), is cached under the LID, and the phone-number row and entry go.
boost::asio::awaitable<void> migrate_device_registry_on_lid_discovery(RegistryParts parts, std::string pn,
                                                                      std::string lid);

// What moves a user's Signal state to the LID (the client's session migration); run after
// the registry move, with no registry or mutation lock held.
using SignalMigration = std::function<boost::asio::awaitable<void>(std::string pn, std::string lid)>;

// Writes the pair, marks it persisted and, with `migrate`, moves the registry row and then
// the Signal state. Fails only when the store write fails ("persisting LID-PN mapping: {}"),
// and then marks and moves nothing.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_and_migrate_lid_pn(
    RegistryParts parts, lid_pn_cache::LidPnEntry entry, bool migrate, SignalMigration signal_migration);

// For each row whose flag (by position) is set, in order: the registry move, then the
// Signal move.
boost::asio::awaitable<void> migrate_lid_pn_batch(RegistryParts parts, std::vector<store::LidPnMappingEntry> rows,
                                                  std::vector<bool> migrate_flags, SignalMigration signal_migration);
// The batch write, then (only when it succeeded) the moves.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_and_migrate_lid_pn_batch(
    RegistryParts parts, std::vector<lid_pn_cache::LidPnEntry> entries, std::vector<bool> migrate_flags,
    SignalMigration signal_migration);

// ---- Device texts of a group send's sender-key marks ----

// The text form of each device, in order; with `skip_own`, every device whose user is the
// account's own LID user or phone-number user (when given) is left out.
std::vector<std::string> sender_key_device_texts(std::span<const oriel_binary::Jid> devices, bool skip_own,
                                                 std::optional<std::string_view> own_lid_user,
                                                 std::optional<std::string_view> own_pn_user);

}  // namespace oriel::device_registry
