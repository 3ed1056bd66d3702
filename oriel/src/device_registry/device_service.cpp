// The device registry and lookup: reads and writes over the caches and store, the
// clean-up of devices that can no longer be trusted (sessions, sender-key rows), the usync
// lookup with its bounded authoritative refresh and the apply of an answer under the LID-PN
// mutation lock and the registry lock (in that order, released in reverse, no query awaited
// under them), the own list's sync, the unknown-device sync, and the device sets of a send.

#include "device_registry/device_service.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "address/signal_address.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "oriel/service/client_context.hpp"
#include "device_registry/device_list_response.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/redaction.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "usync/specs.hpp"
#include "device_registry/device_registry_log.hpp"

namespace oriel::device_registry {

namespace asio = boost::asio;
using device_topology::RegistryGuard;
using oriel_binary::Jid;
using oriel_binary::Server;
using store::DeviceListRecord;
using usync::DeviceListResponse;
using SharedAnswer = std::shared_ptr<const DeviceListResponse>;
using DeviceJids = DeviceService::DeviceJids;

namespace {

// A user text as it may appear in a log line: as its token, since it may be a number.
std::string user_log(std::string_view user) { return oriel_core::text::phone_token(user); }
// The user of a JID for a log line: a LID as it is, anything else as its token.
std::string user_log(const Jid& jid) {
  if (jid.server == Server::Lid || jid.server == Server::HostedLid) return std::string(jid.user_view());
  return user_log(jid.user_view());
}

}  // namespace

DeviceService::DeviceService(client::ClientContext& ctx, std::shared_ptr<device_topology::DeviceTopology> topology,
                             std::shared_ptr<device_topology::DeviceRegistryCache> registry, Needs needs)
    : ctx_(ctx),
      signal_(needs.signal),
      lids_(needs.lids),
      sender_key_devices_(needs.sender_key_devices),
      lookup_(needs.lookup),
      topology_(std::move(topology)),
      registry_(std::move(registry)) {}

DeviceService::~DeviceService() = default;

RegistryParts DeviceService::registry_parts() const { return lids_->registry_parts(); }

// ---- Reads ----

asio::awaitable<UserLookupKeys> DeviceService::resolve_lookup_keys(std::string user) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::resolve_lookup_keys(lids_->cache(), std::move(user));
}

asio::awaitable<UserLookupKeys> DeviceService::resolve_lookup_keys_for_jid(Jid jid) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::resolve_lookup_keys_for_jid(lids_->cache(), std::move(jid));
}

asio::awaitable<std::optional<DeviceListRecord>> DeviceService::load_device_record(std::string user) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::load_device_record(registry_parts(), std::move(user));
}

asio::awaitable<std::optional<std::vector<Jid>>> DeviceService::get_devices_from_registry(Jid jid) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::get_devices_from_registry(registry_parts(), std::move(jid));
}

asio::awaitable<bool> DeviceService::has_device(std::string user, std::uint16_t device) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::has_device(registry_parts(), std::move(user), device);
}

asio::awaitable<bool> DeviceService::is_from_known_device(Jid jid) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::is_from_known_device(registry_parts(), std::move(jid));
}

// ---- Writes ----

asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> DeviceService::process_device_list_response_guarded(
    usync::DeviceListResponse response, const RegistryGuard& guard, bool authoritative) {
  auto alive = ctx_.keep_alive();
  ClearDeviceRecord clear = [alive, this](std::string user, DeviceListRecord stale) {
    return clear_device_record(std::move(user), std::move(stale));
  };
  co_return co_await device_registry::process_device_list_response_guarded(registry_parts(), std::move(response), guard,
                                                                          authoritative, std::move(clear));
}

asio::awaitable<std::expected<void, oriel_core::Error>> DeviceService::update_device_lists_guarded(
    std::vector<DeviceListRecord> records, const RegistryGuard& guard) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::update_device_lists_guarded(registry_parts(), std::move(records), guard);
}

asio::awaitable<std::expected<void, oriel_core::Error>> DeviceService::update_device_list_guarded(DeviceListRecord record,
                                                                                          const RegistryGuard& guard) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::update_device_list_guarded(registry_parts(), std::move(record), guard);
}

asio::awaitable<std::expected<void, oriel_core::Error>> DeviceService::update_device_list(DeviceListRecord record) {
  auto alive = ctx_.keep_alive();
  co_return co_await device_registry::update_device_list(registry_parts(), std::move(record));
}

asio::awaitable<void> DeviceService::clear_device_record(std::string user, DeviceListRecord record) {
  auto alive = ctx_.keep_alive();
  auto removal = companion_removal_list(record);
  registry_log()->info("Clearing device record for user {}: removing {} non-primary device(s) due to raw_id change",
                       user_log(user), removal.size());
  co_await delete_sessions_for_devices(std::move(user), std::move(removal));
}

asio::awaitable<void> DeviceService::delete_sessions_for_devices(std::string user, std::vector<std::uint16_t> devices) {
  auto alive = ctx_.keep_alive();
  const auto keys = co_await resolve_lookup_keys(std::move(user));
  auto cache = signal_->cache();
  for (const auto& [form, server] : keys.signal_namespaces()) {
    const Jid base(form, server);
    for (std::uint16_t d : devices) {
      co_await cache->delete_session(oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(base.with_device(d)));
    }
  }
  co_await signal_->flush_signal_cache_batch_safe_logged("delete_sessions_for_devices");
}

asio::awaitable<std::expected<void, store::StoreError>> DeviceService::delete_sender_key_rows_for_device(std::string user,
                                                                                                  std::uint16_t device) {
  auto alive = ctx_.keep_alive();
  const auto keys = co_await resolve_lookup_keys(std::move(user));
  // The device in each address form, as group send writes its rows.
  std::vector<Jid> forms;
  forms.reserve(4);
  for (const auto& [form, server] : keys.signal_namespaces()) forms.push_back(Jid(form, server).with_device(device));
  auto rows = sender_key_device_texts(forms, false, std::nullopt, std::nullopt);
  auto deleted = co_await ctx_.persistence_manager()->backend()->delete_sender_key_device_rows(std::move(rows));
  if (!deleted) co_return deleted;
  auto& cache = *sender_key_devices_;
  co_await cache.invalidate_device(std::string(keys.canonical_key()), device);
  if (auto pn = keys.phone_key()) co_await cache.invalidate_device(std::string(*pn), device);
  co_return deleted;
}

asio::awaitable<void> DeviceService::clear_registry_after_identity_change(Jid device) {
  auto alive = ctx_.keep_alive();
  // Only a contact's primary device speaks for its whole list; the account's own changes
  // are handled where they are found.
  if (device.device != 0 || client::is_own_user(ctx_, device)) co_return;
  std::string user(device.user_view());
  registry_log()->info("Local identity change detected for {}: clearing device record", user_log(device));
  if (auto record = co_await load_device_record(user)) co_await clear_device_record(user, std::move(*record));
  co_await invalidate_device_cache(user);
}

asio::awaitable<void> DeviceService::invalidate_device_cache(std::string user) {
  auto alive = ctx_.keep_alive();
  co_await device_registry::invalidate_device_cache(registry_parts(), std::move(user));
}

asio::awaitable<void> DeviceService::invalidate_device_cache_guarded(std::string user, const RegistryGuard& guard) {
  auto alive = ctx_.keep_alive();
  co_await device_registry::invalidate_device_cache_guarded(registry_parts(), std::move(user), guard);
}

asio::awaitable<void> DeviceService::migrate_device_registry_on_lid_discovery(std::string phone, std::string lid) {
  auto alive = ctx_.keep_alive();
  co_await device_registry::migrate_device_registry_on_lid_discovery(registry_parts(), std::move(phone), std::move(lid));
}

// ---- Device sets of a send ----

asio::awaitable<std::expected<DmDevices, oriel_core::Error>> DeviceService::resolve_dm_devices_uncached(
    Jid requested, Jid wire, bool force_refresh) {
  auto alive = ctx_.keep_alive();
  auto own_pn = ctx_.pn();
  if (!own_pn) co_return std::unexpected(oriel_core::Error("not logged in"));
  co_return co_await device_registry::resolve_dm_devices_uncached(registry_parts(), lookup_.shared(),
                                                                  std::move(requested), std::move(wire),
                                                                  std::move(*own_pn), ctx_.lid(), force_refresh);
}

asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> DeviceService::resolve_group_devices_uncached(
    std::shared_ptr<const cache_store::GroupInfo> group, bool force_refresh) {
  auto alive = ctx_.keep_alive();
  // The account as the group addresses it.
  std::optional<Jid> own = ctx_.pn();
  if (group->addressing_mode == cache_store::AddressingMode::Lid) {
    if (auto own_lid = ctx_.lid()) own = std::move(own_lid);
  }
  if (!own) co_return std::unexpected(oriel_core::Error("not logged in"));
  co_return co_await device_registry::resolve_group_devices_uncached(lookup_.shared(), std::move(group),
                                                                     std::move(*own), force_refresh);
}

namespace {

// The general error of a failed exchange; the IqError stays findable as its cause.
oriel_core::Error general(request::IqError e) {
  std::string message = e.message();
  return oriel_core::Error(std::move(message), std::move(e));
}

oriel_core::Error no_host() { return oriel_core::Error("device registry is not attached"); }

// What clear_device_record is to an answer being applied.
ClearDeviceRecord clear_through(std::shared_ptr<DeviceSyncHost> host) {
  return [host](std::string user, store::DeviceListRecord stale) -> asio::awaitable<void> {
    co_await host->clear_device_record(std::move(user), std::move(stale));
  };
}

// Learns the answer's pairs, then writes its device lists; the caller holds both locks.
asio::awaitable<DeviceJids> apply_locked(DeviceService& devices,
                                                 std::shared_ptr<DeviceSyncHost> host,
                                                 RegistryParts parts, SharedAnswer answer,
                                                 const lid_pn_cache::LidPnCache::MutationGuard& mutation,
                                                 const RegistryGuard& registry, bool authoritative) {
  auto learned = co_await devices.learn_device_list_mappings_guarded(answer, mutation);
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  co_return co_await device_registry::process_device_list_response_guarded(parts, *answer, registry, authoritative,
                                                                           clear_through(host));
}

// The apply of an answer under the mutation lock and then the registry lock, released in
// reverse order on every way out. With `snapshot`, an answer overtaken since then (a
// registry write under one of its user keys) is not applied: none.
asio::awaitable<std::expected<std::optional<std::vector<Jid>>, oriel_core::Error>> apply_under_locks(
    DeviceService& devices, SharedAnswer answer, bool authoritative, std::optional<std::uint64_t> snapshot) {
  auto host = devices.device_sync_host();
  if (!host) co_return std::unexpected(no_host());
  auto parts = host->registry_parts();
  auto mutation = co_await parts.lid_pn->lock_mutation();
  auto registry = co_await parts.topology().lock_registry();
  std::expected<std::optional<std::vector<Jid>>, oriel_core::Error> out;
  const bool unchanged = !snapshot || parts.topology().unchanged_for(*snapshot, [&](std::string_view key) {
    return answer->concerns_user(key);
  });
  if (unchanged) {
    auto written = co_await apply_locked(devices, host, parts, answer, mutation, registry, authoritative);
    if (written) {
      out = std::optional<std::vector<Jid>>(std::move(*written));
    } else {
      out = std::unexpected(std::move(written.error()));
    }
  }
  registry.unlock();
  mutation.unlock();
  co_return out;
}

}  // namespace

void DeviceService::set_device_sync_host(std::shared_ptr<DeviceSyncHost> host) {
  std::lock_guard lk(host_m_);
  host_ = std::move(host);
}

std::shared_ptr<DeviceSyncHost> DeviceService::device_sync_host() {
  {
    std::lock_guard lk(host_m_);
    if (host_) return host_;
  }
  auto alive = ctx_.keep_alive();
  if (!alive) return nullptr;
  return std::shared_ptr<DeviceSyncHost>(std::const_pointer_cast<void>(std::move(alive)), this);
}

RegistryParts DeviceService::registry_parts() { return lids_->registry_parts(); }

// The client writes every learned batch in the background; nothing asks it to wait.
asio::awaitable<void> DeviceService::learn_lid_pn_mappings_batch_guarded(std::vector<lid_pn_cache::LidPnPair> pairs,
                                                                         lid_pn_cache::LearningSource source, bool,
                                                                         const lid_pn_cache::MutationGuard& guard) {
  auto alive = ctx_.keep_alive();
  co_await lids_->learn_batch_guarded(std::move(pairs), source, guard);
}

asio::awaitable<std::expected<void, oriel_core::Error>> DeviceService::add_lid_pn_mapping(
    std::string lid, std::string pn, lid_pn_cache::LearningSource source) {
  auto alive = ctx_.keep_alive();
  co_return co_await lids_->add_mapping(std::move(lid), std::move(pn), source);
}

asio::awaitable<void> DeviceService::invalidate_user(std::string user) { co_await invalidate_device_cache(std::move(user)); }

asio::awaitable<void> DeviceService::drop_connection_scoped() {
  auto pending = pending_;
  co_await pending->clear();
}

asio::awaitable<DeviceJids> DeviceService::get_user_devices(std::vector<Jid> jids) {
  auto alive = ctx_.keep_alive();
  for (Jid& j : jids) j = j.to_non_ad();
  co_return co_await get_user_devices_owned(std::move(jids));
}

asio::awaitable<DeviceJids> DeviceService::get_user_devices_owned(std::vector<Jid> jids) {
  auto alive = ctx_.keep_alive();
  std::vector<Jid> devices;
  if (jids.empty()) co_return devices;
  auto host = device_sync_host();
  if (!host) co_return std::unexpected(no_host());
  auto parts = host->registry_parts();
  std::vector<Jid> misses;
  misses.reserve(jids.size());
  devices.reserve(jids.size() * 2);
  // The reads run one after another in this task: a cache hit completes without
  // suspending, so running them side by side would only add task overhead.
  for (const Jid& jid : jids) {
    Jid user = jid.to_non_ad();
    auto found = co_await device_registry::get_devices_from_registry(parts, user);
    if (found) {
      devices.insert(devices.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
    } else {
      misses.push_back(std::move(user));
    }
  }
  if (misses.empty()) co_return devices;
  address::sort_dedup_by_user(misses);
  usync_log()->debug("get_user_devices: Cache miss, fetching from network for {} unique users", misses.size());
  auto fetched = co_await fetch_user_devices_with_freshness(std::move(misses), false);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  devices.insert(devices.end(), std::make_move_iterator(fetched->begin()), std::make_move_iterator(fetched->end()));
  co_return devices;
}

asio::awaitable<DeviceJids> DeviceService::refresh_user_devices(std::vector<Jid> jids) {
  auto alive = ctx_.keep_alive();
  for (Jid& j : jids) j = j.to_non_ad();
  address::sort_dedup_by_user(jids);
  co_return co_await fetch_user_devices_with_freshness(std::move(jids), true);
}

asio::awaitable<DeviceJids> DeviceService::fetch_user_devices_with_freshness(std::vector<Jid> users,
                                                                               bool authoritative) {
  auto alive = ctx_.keep_alive();
  if (users.empty()) co_return std::vector<Jid>();
  if (!authoritative) {
    usync::DeviceListSpec spec;
    spec.jids = std::move(users);
    spec.sid = ctx_.generate_request_id();
    auto answer = co_await client::execute(ctx_, std::move(spec));
    if (!answer) co_return std::unexpected(general(std::move(answer.error())));
    co_return co_await process_device_list_response(std::make_shared<const DeviceListResponse>(std::move(*answer)),
                                                    false);
  }
  auto host = device_sync_host();
  if (!host) co_return std::unexpected(no_host());
  auto parts = host->registry_parts();
  for (int pass = 0; pass < 3; ++pass) {
    const std::uint64_t snapshot = parts.topology().current();
    usync::CompleteDeviceListSpec spec;
    spec.jids = users;
    spec.sid = ctx_.generate_request_id();
    auto answer = co_await client::execute(ctx_, std::move(spec));
    if (!answer) co_return std::unexpected(general(std::move(answer.error())));
    auto shared = std::make_shared<const DeviceListResponse>(std::move(*answer));
    auto applied = co_await try_process_refreshed_device_list_response(shared, snapshot);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (*applied) co_return std::move(**applied);
    // Overtaken: ask again for the users the answer listed; its LID pairs are not learned.
    users = shared->listed_users();
  }
  co_return std::unexpected(oriel_core::Error("device registry kept changing while an authoritative refresh was in flight"));
}

asio::awaitable<std::expected<std::optional<std::vector<Jid>>, oriel_core::Error>>
DeviceService::try_process_refreshed_device_list_response(SharedAnswer answer, std::uint64_t snapshot) {
  co_return co_await apply_under_locks(*this, std::move(answer), true, snapshot);
}

asio::awaitable<DeviceJids> DeviceService::process_device_list_response(SharedAnswer answer, bool authoritative) {
  auto applied = co_await apply_under_locks(*this, std::move(answer), authoritative, std::nullopt);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::move(applied->value());  // without a snapshot nothing overtakes the answer
}

asio::awaitable<std::expected<void, oriel_core::Error>> DeviceService::learn_device_list_mappings_guarded(
    SharedAnswer answer, const lid_pn_cache::LidPnCache::MutationGuard& guard) {
  if (answer->lid_mappings.empty()) co_return std::expected<void, oriel_core::Error>();
  auto host = device_sync_host();
  if (!host) co_return std::unexpected(oriel_core::Error("client ownership unavailable during device sync"));
  std::vector<lid_pn_cache::LidPnPair> pairs;
  pairs.reserve(answer->lid_mappings.size());
  for (const auto& m : answer->lid_mappings) pairs.push_back({m.lid, m.phone_number});
  co_await host->learn_lid_pn_mappings_batch_guarded(std::move(pairs), lid_pn_cache::LearningSource::Usync, false,
                                                     guard);
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<std::expected<void, oriel_core::Error>> DeviceService::sync_own_device_list() {
  auto alive = ctx_.keep_alive();
  auto snap = ctx_.persistence_manager()->get_device_snapshot();
  std::vector<Jid> users;
  users.reserve(2);
  usync::DeviceHashes hints;
  auto host = device_sync_host();
  for (const auto* own : {&snap->device.pn, &snap->device.lid}) {
    if (!*own) continue;
    Jid user = (*own)->to_non_ad();
    if (host) {
      auto record = co_await device_registry::load_device_record(host->registry_parts(), std::string(user.user_view()));
      if (record && record->phash) hints.emplace(user, std::make_pair(*record->phash, record->timestamp));
    }
    users.push_back(std::move(user));
  }
  if (users.empty()) co_return std::expected<void, oriel_core::Error>();
  usync::DeviceListSpec spec;
  spec.jids = std::move(users);
  spec.sid = ctx_.generate_request_id();
  spec.device_hashes = std::move(hints);
  auto answer = co_await client::execute(ctx_, std::move(spec));
  if (!answer) co_return std::unexpected(general(std::move(answer.error())));
  auto applied =
      co_await process_device_list_response(std::make_shared<const DeviceListResponse>(std::move(*answer)), false);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  usync_log()->info("Re-synced own device list: {} device(s) updated", applied->size());
  co_return std::expected<void, oriel_core::Error>();
}

namespace {

std::shared_ptr<spdlog::logger> receive_log() { return oriel_core::log::logger("oriel::message::receive"); }

// Holds the client (and so the service) through `alive`.
asio::awaitable<void> immediate_device_sync([[maybe_unused]] std::shared_ptr<const void> alive, DeviceService& devices,
                                            Jid jid) {
  if (auto host = devices.device_sync_host()) {
    co_await device_registry::invalidate_device_cache(host->registry_parts(), std::string(jid.user_view()));
  }
  std::vector<Jid> one{jid};
  auto found = co_await devices.get_user_devices(std::move(one));
  if (!found) receive_log()->warn("Immediate device sync failed: {}", found.error().message());
}

}  // namespace

asio::awaitable<void> DeviceService::schedule_unknown_device_sync(Jid jid) {
  auto alive = ctx_.keep_alive();
  const bool offline = ctx_.connection().state().offline_sync_metrics.active.load(std::memory_order_acquire);
  if (!co_await pending_->add(jid)) co_return;
  if (offline) {
    receive_log()->debug("Queueing {} for pending device sync (offline)", oriel_binary::ObservedJid{jid}.to_string());
    co_return;
  }
  receive_log()->debug("Triggering immediate device sync for {}", oriel_binary::ObservedJid{jid}.to_string());
  auto task = immediate_device_sync(std::move(alive), *this, std::move(jid));
  ctx_.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> DeviceService::flush_pending_device_sync() {
  auto alive = ctx_.keep_alive();
  auto users = co_await pending_->take_all();
  if (users.empty()) co_return;
  auto log = oriel_core::log::logger("oriel::client::node_io");
  log->info("Flushing pending device sync for {} users", users.size());
  const std::size_t count = users.size();
  auto devices = co_await get_user_devices(users);
  if (devices) {
    log->info("Pending device sync completed: {} devices across {} users", devices->size(), count);
    co_return;
  }
  for (auto& jid : users) co_await pending_->add(std::move(jid));
  log->warn("Pending device sync failed, re-enqueueing {} users: {}", count, devices.error().message());
}

}  // namespace oriel::device_registry
