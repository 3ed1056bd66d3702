#include "oriel/device_registry/device_registry.hpp"

#include <fmt/format.h>

#include "device_registry/resolved_registry.hpp"
#include "oriel/cache_store/key_text.hpp"
#include "oriel_core/log.hpp"
#include "device_registry/device_registry_log.hpp"

namespace oriel::device_registry {

using oriel_binary::Jid;

namespace {

// A user key as it may appear in a log line.
std::string key_log(std::string_view key) { return cache_store::key_log_form(cache_store::key_ref(key)); }

// The read order shared by every read: each key in the cache, then each key in the store.
// `accept` turns a shared record into the answer or refuses it (none). A store hit that
// is accepted goes into the cache under the record's user. `keys` must outlive the
// awaitable.
template <class T, class Accept>
boost::asio::awaitable<std::optional<T>> read_registry(const RegistryParts& parts, const UserLookupKeys& keys,
                                                       Accept accept, std::string_view fail_line) {
  for (auto key : keys.all_keys()) {
    auto hit = co_await parts.registry->get(std::string(key));
    if (!hit) continue;
    if (auto answer = accept(*hit)) co_return answer;
  }
  auto backend = parts.backend;
  for (auto key : keys.all_keys()) {
    auto row = co_await backend->get_devices(std::string(key));
    if (!row) {
      registry_log()->warn(fmt::runtime(fail_line), key_log(key), row.error());
      continue;
    }
    if (!*row) continue;
    auto shared = std::make_shared<const DeviceListRecord>(std::move(**row));
    auto answer = accept(shared);
    if (!answer) continue;
    std::string user = shared->user;
    co_await parts.registry->promote(std::move(user), std::move(shared));
    co_return answer;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<SharedDeviceList>> load_shared_device_record(const RegistryParts& parts,
                                                                                 const UserLookupKeys& keys) {
  // No frame of its own: the caller keeps `parts` and `keys` alive.
  auto accept = [](const SharedDeviceList& r) { return std::optional<SharedDeviceList>(r); };
  return read_registry<SharedDeviceList>(parts, keys, accept, "load_device_record: DB lookup failed for {}: {}");
}

boost::asio::awaitable<std::optional<DeviceListRecord>> load_device_record(RegistryParts parts, std::string user) {
  auto keys = co_await resolve_lookup_keys(parts.lid_pn, std::move(user));
  auto shared = co_await load_shared_device_record(parts, keys);
  if (!shared) co_return std::nullopt;
  co_return std::optional<DeviceListRecord>(**shared);
}

boost::asio::awaitable<std::optional<std::vector<Jid>>> get_devices_from_registry(RegistryParts parts, Jid jid) {
  // A LID is its own canonical key, the first every read tries: its cached record needs no
  // look at the LID-PN cache. A miss goes the whole way (this key included).
  if (jid.server == oriel_binary::Server::Lid) {
    auto hit = co_await parts.registry->get(std::string(jid.user_view()));
    if (hit) {
      auto devices = reconstruct_device_jids(jid, **hit);
      if (!devices.empty()) co_return devices;
    }
  }
  auto keys = co_await resolve_lookup_keys_for_jid(parts.lid_pn, jid);
  auto accept = [jid](const SharedDeviceList& r) -> std::optional<std::vector<Jid>> {
    auto devices = reconstruct_device_jids(jid, *r);
    if (devices.empty()) return std::nullopt;
    return devices;
  };
  co_return co_await read_registry<std::vector<Jid>>(parts, keys, accept,
                                                     "get_devices_from_registry: DB lookup failed for {}: {}");
}

boost::asio::awaitable<bool> has_device(RegistryParts parts, std::string user, std::uint16_t device) {
  if (device == 0) co_return true;
  auto keys = co_await resolve_lookup_keys(parts.lid_pn, std::move(user));
  auto accept = [device](const SharedDeviceList& r) {
    for (const auto& d : r->devices) {
      if (d.device_id == device) return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
  };
  auto found = co_await read_registry<bool>(parts, keys, accept, "Failed to check device registry for {}: {}");
  co_return found.value_or(false);
}

boost::asio::awaitable<bool> is_from_known_device(RegistryParts parts, Jid jid) {
  co_return co_await has_device(std::move(parts), std::string(jid.user_view()), jid.device);
}

std::vector<Jid> reconstruct_device_jids(const Jid& jid, const DeviceListRecord& record) {
  const Jid base = jid.to_non_ad();
  std::vector<Jid> out;
  out.reserve(record.devices.size());
  for (const auto& d : record.devices) {
    if (d.device_id > 0xFFFF) {
      registry_log()->warn("reconstruct_device_jids: device_id {} exceeds u16; skipping", d.device_id);
      continue;
    }
    out.push_back(base.with_device_hosting(static_cast<std::uint16_t>(d.device_id), d.is_hosted));
  }
  return out;
}

namespace {

// The keys a registry write records: canonical, alternate when known, then the key the
// record was handed over under.
std::vector<std::string> written_keys(const UserLookupKeys& keys, const std::string& given) {
  std::vector<std::string> out;
  out.reserve(3);
  for (auto k : keys.all_keys()) out.emplace_back(k);
  out.push_back(given);
  return out;
}

// Moves `record` to the canonical key of its user's `keys` and gives the cache insert of a
// copy there, recording the canonical, alternate and given keys.
device_topology::DeviceRegistryCache::Insert canonical_insert(DeviceListRecord& record, const UserLookupKeys& keys) {
  auto topology_keys = written_keys(keys, record.user);
  record.user = std::string(keys.canonical_key());
  return {std::move(topology_keys), record.user, std::make_shared<const DeviceListRecord>(record)};
}

// Moves `record` to the canonical key of its user's `keys` at once and gives the caching
// of it there. No frame of its own: the insert owns its arguments, and the caller keeps
// `parts` and `guard` alive.
boost::asio::awaitable<void> cache_under_canonical_key(const RegistryParts& parts, DeviceListRecord& record,
                                                       const UserLookupKeys& keys, const RegistryGuard& guard) {
  auto item = canonical_insert(record, keys);
  return parts.registry->insert(guard, std::move(item.topology_keys), std::move(item.key), std::move(item.record));
}

// Drops a row left under a key that is no longer the user's canonical one.
boost::asio::awaitable<void> drop_stale_key(const RegistryParts& parts, std::string key, const RegistryGuard& guard) {
  co_await parts.registry->invalidate(guard, key);
  auto deleted = co_await parts.backend->delete_devices(key);
  if (!deleted) {
    registry_log()->warn("Failed to delete stale device row under {} after canonical flip: {}", key_log(key),
                         deleted.error());
  }
  co_await parts.registry->invalidate(guard, key);
}

// Drops the rows of a batch's stale keys in one store transaction.
boost::asio::awaitable<void> drop_stale_keys(const RegistryParts& parts, std::vector<std::string> keys,
                                             const RegistryGuard& guard) {
  if (keys.empty()) co_return;
  if (keys.size() == 1) {
    co_await drop_stale_key(parts, std::move(keys.front()), guard);
    co_return;
  }
  co_await parts.registry->invalidate_many(guard, keys);
  auto deleted = co_await parts.backend->delete_devices_batch(keys);
  if (!deleted) {
    for (const auto& key : keys) {
      registry_log()->warn("Failed to delete stale device row under {} after canonical flip: {}", key_log(key),
                           deleted.error());
    }
  }
  co_await parts.registry->invalidate_many(guard, std::move(keys));
}

}  // namespace

boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_list_guarded(RegistryParts parts,
                                                                                         DeviceListRecord record,
                                                                                         const RegistryGuard& guard) {
  std::string given = record.user;
  auto keys = co_await resolve_lookup_keys(parts.lid_pn, record.user);
  co_await cache_under_canonical_key(parts, record, keys, guard);
  const std::string canonical = record.user;
  auto written = co_await parts.backend->update_device_list(std::move(record));
  if (!written) {
    co_return std::unexpected(oriel_core::Error("Failed to update device list in backend", written.error()));
  }
  if (canonical != given) {
    co_await drop_stale_key(parts, given, guard);
    registry_log()->debug("Device registry: stored under LID {} (resolved from {})", canonical, key_log(given));
  }
  co_return std::expected<void, oriel_core::Error>();
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_list(RegistryParts parts,
                                                                                 DeviceListRecord record) {
  auto guard = co_await parts.topology().lock_registry();
  co_return co_await update_device_list_guarded(parts, std::move(record), guard);
}

namespace {

// The batch write: every record cached under its canonical key (from `keys[i]` when the
// caller resolved them, one per record, else resolved here first) in one cache call, one
// store call for all, then the rows left under the listed keys dropped.
boost::asio::awaitable<std::expected<void, oriel_core::Error>> write_device_lists(const RegistryParts& parts,
                                                                                 std::vector<DeviceListRecord> records,
                                                                                 std::vector<UserLookupKeys> keys,
                                                                                 const RegistryGuard& guard) {
  if (records.empty()) co_return std::expected<void, oriel_core::Error>();
  if (keys.size() != records.size()) {
    // Caching changes no LID-PN pair, so every user's keys can be resolved first.
    std::vector<std::string> users;
    users.reserve(records.size());
    for (const auto& r : records) users.push_back(r.user);
    keys = co_await resolve_lookup_keys_many(parts.lid_pn, std::move(users));
  }
  std::vector<std::string> stale;
  std::vector<device_topology::DeviceRegistryCache::Insert> inserts;
  inserts.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    if (r.user != keys[i].canonical_key()) stale.push_back(r.user);
    inserts.push_back(canonical_insert(r, keys[i]));
  }
  co_await parts.registry->insert_many(guard, std::move(inserts));
  auto backend = parts.backend;
  auto written = co_await backend->update_device_lists(std::move(records));
  if (!written) {
    co_return std::unexpected(oriel_core::Error("Failed to update device lists in backend", written.error()));
  }
  co_await drop_stale_keys(parts, std::move(stale), guard);
  co_return std::expected<void, oriel_core::Error>();
}

}  // namespace

boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_device_lists_guarded(
    RegistryParts parts, std::vector<DeviceListRecord> records, const RegistryGuard& guard) {
  std::vector<UserLookupKeys> keys;
  co_return co_await write_device_lists(parts, std::move(records), std::move(keys), guard);
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> update_resolved_device_lists_guarded(
    const RegistryParts& parts, std::vector<DeviceListRecord> records, std::vector<UserLookupKeys> keys,
    const RegistryGuard& guard) {
  co_return co_await write_device_lists(parts, std::move(records), std::move(keys), guard);
}

boost::asio::awaitable<void> invalidate_device_cache_guarded(RegistryParts parts, std::string user,
                                                             const RegistryGuard& guard) {
  auto keys = co_await resolve_lookup_keys(parts.lid_pn, user);
  for (auto k : keys.all_keys()) {
    std::string key(k);
    co_await parts.registry->invalidate(guard, key);
    auto deleted = co_await parts.backend->delete_devices(key);
    if (!deleted) {
      registry_log()->warn("Failed to delete device registry from DB for {}: {}", key_log(key), deleted.error());
    }
    co_await parts.registry->invalidate(guard, key);
  }
  registry_log()->debug("Invalidated device cache for user: {} ({})", key_log(user), keys.debug_text());
}

boost::asio::awaitable<void> invalidate_device_cache(RegistryParts parts, std::string user) {
  auto guard = co_await parts.topology().lock_registry();
  co_await invalidate_device_cache_guarded(parts, std::move(user), guard);
}

std::vector<std::uint16_t> companion_removal_list(const DeviceListRecord& record) {
  std::vector<std::uint16_t> out;
  out.reserve(record.devices.size());
  for (const auto& d : record.devices) {
    if (d.device_id != 0 && d.device_id <= 0xFFFF) out.push_back(static_cast<std::uint16_t>(d.device_id));
  }
  return out;
}

boost::asio::awaitable<void> migrate_device_registry_on_lid_discovery(RegistryParts parts, std::string pn,
                                                                      std::string lid) {
  auto guard = co_await parts.topology().lock_registry();
  auto row = co_await parts.backend->get_devices(pn);
  if (!row) {
    registry_log()->warn("Failed to check for PN device registry entry: {}", row.error());
    co_return;
  }
  if (!*row) co_return;
  DeviceListRecord record = std::move(**row);
  registry_log()->info("Migrating device registry entry from PN {} to LID {} ({} devices)", key_log(pn), lid,
                       record.devices.size());
  record.user = lid;
  auto written = co_await parts.backend->update_device_list(record);
  if (!written) {
    const std::string_view keys[] = {pn, lid};
    parts.topology().record_change(keys);
    registry_log()->warn("Failed to migrate device registry to LID: {}", written.error());
    co_return;
  }
  auto shared = std::make_shared<const DeviceListRecord>(std::move(record));
  std::vector<std::string> topology_keys{lid, pn};
  co_await parts.registry->insert(guard, std::move(topology_keys), lid, std::move(shared));
  co_await parts.registry->invalidate(guard, pn);
  auto deleted = co_await parts.backend->delete_devices(pn);
  if (!deleted) registry_log()->warn("Failed to delete PN-keyed device row during LID migration: {}", deleted.error());
  co_await parts.registry->invalidate(guard, pn);
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_and_migrate_lid_pn(
    RegistryParts parts, lid_pn_cache::LidPnEntry entry, bool migrate, SignalMigration signal_migration) {
  auto persisted = co_await lid_pn_cache::persist_lid_pn(parts.lid_pn, parts.backend, entry);
  if (!persisted) co_return persisted;
  if (!migrate) co_return persisted;
  std::string pn(entry.phone_view());
  std::string lid(entry.lid_view());
  co_await migrate_device_registry_on_lid_discovery(parts, pn, lid);
  if (signal_migration) co_await signal_migration(std::move(pn), std::move(lid));
  co_return persisted;
}

boost::asio::awaitable<void> migrate_lid_pn_batch(RegistryParts parts, std::vector<store::LidPnMappingEntry> rows,
                                                  std::vector<bool> migrate_flags, SignalMigration signal_migration) {
  const std::size_t n = std::min(rows.size(), migrate_flags.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!migrate_flags[i]) continue;
    co_await migrate_device_registry_on_lid_discovery(parts, rows[i].phone_number, rows[i].lid);
    if (signal_migration) co_await signal_migration(rows[i].phone_number, rows[i].lid);
  }
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_and_migrate_lid_pn_batch(
    RegistryParts parts, std::vector<lid_pn_cache::LidPnEntry> entries, std::vector<bool> migrate_flags,
    SignalMigration signal_migration) {
  auto rows = co_await lid_pn_cache::persist_lid_pn_batch(parts.lid_pn, parts.backend, std::move(entries));
  if (!rows) co_return std::unexpected(std::move(rows).error());
  co_await migrate_lid_pn_batch(parts, std::move(*rows), std::move(migrate_flags), std::move(signal_migration));
  co_return std::expected<void, oriel_core::Error>();
}

std::vector<std::string> sender_key_device_texts(std::span<const Jid> devices, bool skip_own,
                                                 std::optional<std::string_view> own_lid_user,
                                                 std::optional<std::string_view> own_pn_user) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    if (skip_own) {
      const std::string_view user = d.user_view();
      if ((own_lid_user && user == *own_lid_user) || (own_pn_user && user == *own_pn_user)) continue;
    }
    out.push_back(d.to_string());
  }
  return out;
}

}  // namespace oriel::device_registry
