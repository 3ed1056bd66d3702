// Device lookup on the client: registry reads first, one usync query for the misses, the
// bounded authoritative refresh, and applying an answer under the LID-PN mutation lock and
// the registry lock (in that order, released in reverse, no query awaited under them).

#include <fmt/format.h>

#include "address/signal_address.hpp"
#include "oriel/client/client.hpp"
#include "oriel/device_registry/device_list_response.hpp"
#include "usync/specs.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using usync::DeviceListResponse;
using SharedAnswer = std::shared_ptr<const DeviceListResponse>;

namespace {

std::shared_ptr<spdlog::logger> usync_log() { return oriel_core::log::logger("oriel::usync"); }

// The general error of a failed exchange; the IqError stays findable as its cause.
oriel_core::Error general(request::IqError e) {
  std::string message = e.message();
  return oriel_core::Error(std::move(message), std::move(e));
}

oriel_core::Error no_host() { return oriel_core::Error("device registry is not attached"); }

// What clear_device_record is to an answer being applied.
device_registry::ClearDeviceRecord clear_through(std::shared_ptr<usync::DeviceSyncHost> host) {
  return [host](std::string user, store::DeviceListRecord stale) -> asio::awaitable<void> {
    co_await host->clear_device_record(std::move(user), std::move(stale));
  };
}

// Learns the answer's pairs, then writes its device lists; the caller holds both locks.
asio::awaitable<Client::DeviceJids> apply_locked(std::shared_ptr<Client> client,
                                                 std::shared_ptr<usync::DeviceSyncHost> host,
                                                 device_registry::RegistryParts parts, SharedAnswer answer,
                                                 const lid_pn_cache::LidPnCache::MutationGuard& mutation,
                                                 const device_registry::RegistryGuard& registry, bool authoritative) {
  auto learned = co_await client->learn_device_list_mappings_guarded(answer, mutation);
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  co_return co_await device_registry::process_device_list_response_guarded(parts, *answer, registry, authoritative,
                                                                           clear_through(host));
}

// The apply of an answer under the mutation lock and then the registry lock, released in
// reverse order on every way out. With `snapshot`, an answer overtaken since then (a
// registry write under one of its user keys) is not applied: none.
asio::awaitable<std::expected<std::optional<std::vector<Jid>>, oriel_core::Error>> apply_under_locks(
    std::shared_ptr<Client> client, SharedAnswer answer, bool authoritative, std::optional<std::uint64_t> snapshot) {
  auto host = client->device_sync_host();
  if (!host) co_return std::unexpected(no_host());
  auto parts = host->registry_parts();
  auto mutation = co_await parts.lid_pn->lock_mutation();
  auto registry = co_await parts.topology().lock_registry();
  std::expected<std::optional<std::vector<Jid>>, oriel_core::Error> out;
  const bool unchanged = !snapshot || parts.topology().unchanged_for(*snapshot, [&](std::string_view key) {
    return answer->concerns_user(key);
  });
  if (unchanged) {
    auto written = co_await apply_locked(client, host, parts, answer, mutation, registry, authoritative);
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

void Client::set_device_sync_host(std::shared_ptr<usync::DeviceSyncHost> host) {
  std::lock_guard lk(device_sync_host_m_);
  device_sync_host_ = std::move(host);
}

std::shared_ptr<usync::DeviceSyncHost> Client::device_sync_host() const {
  std::lock_guard lk(device_sync_host_m_);
  return device_sync_host_;
}

asio::awaitable<Client::DeviceJids> Client::get_user_devices(std::vector<Jid> jids) {
  auto self = shared_from_this();
  for (Jid& j : jids) j = j.to_non_ad();
  co_return co_await get_user_devices_owned(std::move(jids));
}

asio::awaitable<Client::DeviceJids> Client::get_user_devices_owned(std::vector<Jid> jids) {
  auto self = shared_from_this();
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

asio::awaitable<Client::DeviceJids> Client::refresh_user_devices(std::vector<Jid> jids) {
  auto self = shared_from_this();
  for (Jid& j : jids) j = j.to_non_ad();
  address::sort_dedup_by_user(jids);
  co_return co_await fetch_user_devices_with_freshness(std::move(jids), true);
}

asio::awaitable<Client::DeviceJids> Client::fetch_user_devices_with_freshness(std::vector<Jid> users,
                                                                               bool authoritative) {
  auto self = shared_from_this();
  if (users.empty()) co_return std::vector<Jid>();
  if (!authoritative) {
    usync::DeviceListSpec spec;
    spec.jids = std::move(users);
    spec.sid = generate_request_id();
    auto answer = co_await execute(std::move(spec));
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
    spec.sid = generate_request_id();
    auto answer = co_await execute(std::move(spec));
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
Client::try_process_refreshed_device_list_response(SharedAnswer answer, std::uint64_t snapshot) {
  co_return co_await apply_under_locks(shared_from_this(), std::move(answer), true, snapshot);
}

asio::awaitable<Client::DeviceJids> Client::process_device_list_response(SharedAnswer answer, bool authoritative) {
  auto applied = co_await apply_under_locks(shared_from_this(), std::move(answer), authoritative, std::nullopt);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::move(applied->value());  // without a snapshot nothing overtakes the answer
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::learn_device_list_mappings_guarded(
    SharedAnswer answer, const lid_pn_cache::LidPnCache::MutationGuard& guard) {
  if (answer->lid_mappings.empty()) co_return std::expected<void, oriel_core::Error>();
  auto owner = weak_from_this().lock();
  auto host = owner ? device_sync_host() : nullptr;
  if (!owner || !host) co_return std::unexpected(oriel_core::Error("client ownership unavailable during device sync"));
  std::vector<lid_pn_cache::LidPnPair> pairs;
  pairs.reserve(answer->lid_mappings.size());
  for (const auto& m : answer->lid_mappings) pairs.push_back({m.lid, m.phone_number});
  co_await host->learn_lid_pn_mappings_batch_guarded(std::move(pairs), lid_pn_cache::LearningSource::Usync, false,
                                                     guard);
  co_return std::expected<void, oriel_core::Error>();
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::sync_own_device_list() {
  auto self = shared_from_this();
  auto snap = device_snapshot();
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
  spec.sid = generate_request_id();
  spec.device_hashes = std::move(hints);
  auto answer = co_await execute(std::move(spec));
  if (!answer) co_return std::unexpected(general(std::move(answer.error())));
  auto applied =
      co_await process_device_list_response(std::make_shared<const DeviceListResponse>(std::move(*answer)), false);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  usync_log()->info("Re-synced own device list: {} device(s) updated", applied->size());
  co_return std::expected<void, oriel_core::Error>();
}

}  // namespace oriel::client
