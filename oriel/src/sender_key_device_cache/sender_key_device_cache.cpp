#include "sender_key_device_cache/sender_key_device_cache.hpp"

#include <fmt/format.h>

#include "oriel_core/log.hpp"

namespace oriel::sender_key_device_cache {

namespace {

const std::string kSendTarget = "oriel::send";

}  // namespace

std::shared_ptr<SenderKeyDeviceMap> SenderKeyDeviceMap::from_db_rows(std::span<const std::pair<std::string, bool>> rows) {
  auto map = std::make_shared<SenderKeyDeviceMap>();
  map->users_.reserve(rows.size());
  for (const auto& [text, has_key] : rows) {
    auto jid = Jid::from_str(text);
    if (!jid) {
      oriel_core::log::logger("oriel::sender_key_device_cache")
          ->warn("Skipping malformed device JID '{}': {}", text, jid.error().display());
      continue;
    }
    auto user = map->users_.find(jid->user_view());
    if (user == map->users_.end()) user = map->users_.try_emplace(std::string(jid->user_view())).first;
    auto [flag, inserted] = user->second.try_emplace(jid->device, has_key);
    if (!inserted) flag->second.store(has_key, std::memory_order_relaxed);
  }
  return map;
}

bool SenderKeyDeviceMap::device_and_primary_warm(std::string_view user, std::uint16_t device) const noexcept {
  auto u = users_.find(user);
  if (u == users_.end() || u->second.empty()) return false;
  auto d = u->second.find(device);
  if (d == u->second.end() || !d->second.load(std::memory_order_acquire)) return false;
  auto primary = u->second.find(0);
  return primary != u->second.end() && primary->second.load(std::memory_order_acquire);
}

bool SenderKeyDeviceMap::lists_device(std::string_view user, std::uint16_t device) const noexcept {
  auto u = users_.find(user);
  return u != users_.end() && u->second.contains(device);
}

bool SenderKeyDeviceMap::mark_cold(std::span<const Jid> devices) noexcept {
  bool changed = false;
  for (const Jid& j : devices) {
    auto u = users_.find(j.user_view());
    if (u == users_.end()) continue;
    auto d = u->second.find(j.device);
    if (d == u->second.end()) continue;
    if (d->second.exchange(false, std::memory_order_acq_rel)) changed = true;
  }
  if (changed) generation_.fetch_add(1, std::memory_order_release);
  return changed;
}

SenderKeyDeviceCache::SenderKeyDeviceCache(const cache_config::CacheEntryConfig& config)
    : cache_(cache_config::build_entry_cache<std::string, DeviceMapPtr>(config, cache_config::TimeLimitUse::TimeToIdle)) {}

boost::asio::awaitable<DeviceMapPtr> SenderKeyDeviceCache::get_or_init(std::string group,
                                                                       boost::asio::awaitable<DeviceMapPtr> loader) const {
  co_return co_await cache_.get_with(std::move(group), std::move(loader));
}

boost::asio::awaitable<std::optional<DeviceMapPtr>> SenderKeyDeviceCache::get(std::string group) const {
  co_return co_await cache_.get(group);
}

boost::asio::awaitable<void> SenderKeyDeviceCache::invalidate(std::string group) const {
  co_await cache_.invalidate(group);
}

boost::asio::awaitable<void> SenderKeyDeviceCache::invalidate_entries_for_device(std::string user,
                                                                                std::uint16_t device) const {
  auto entries = co_await cache_.snapshot();
  for (const auto& [group, map] : entries) {
    if (map && map->lists_device(user, device)) co_await cache_.invalidate(*group);
  }
}

namespace {

boost::asio::awaitable<DeviceMapPtr> load_device_map(std::shared_ptr<store::ProtocolStore> store, std::string group) {
  auto rows = co_await store->get_sender_key_devices(group);
  if (!rows) {
    oriel_core::log::logger(kSendTarget)->warn("Failed to read sender key devices for {}: {:#}", group, rows.error());
    co_return SenderKeyDeviceMap::from_db_rows({});
  }
  co_return SenderKeyDeviceMap::from_db_rows(*rows);
}

}  // namespace

boost::asio::awaitable<DeviceMapPtr> skdm_device_map(SenderKeyDeviceCache cache,
                                                     std::shared_ptr<store::ProtocolStore> store, std::string group) {
  auto loader = load_device_map(std::move(store), group);
  co_return co_await cache.get_or_init(std::move(group), std::move(loader));
}

boost::asio::awaitable<std::expected<void, oriel_core::Error>> set_sender_key_status_for_devices(
    std::shared_ptr<store::ProtocolStore> store, SenderKeyDeviceCache cache, std::string group,
    std::vector<Jid> devices, bool has_key, std::optional<OwnUsers> own) {
  std::vector<Jid> kept;
  kept.reserve(devices.size());
  for (Jid& j : devices) {
    if (own && own->is_own(j.user_view())) continue;
    kept.push_back(std::move(j));
  }
  if (kept.empty()) co_return std::expected<void, oriel_core::Error>();
  std::vector<std::pair<std::string, bool>> entries;
  entries.reserve(kept.size());
  for (const Jid& j : kept) entries.emplace_back(j.to_string(), has_key);
  auto written = co_await store->set_sender_key_status(group, std::move(entries));
  if (!written) {
    co_return std::unexpected(oriel_core::Error("failed to record sender key status", std::move(written).error()));
  }
  if (has_key) {
    co_await cache.invalidate(std::move(group));
  } else if (auto map = co_await cache.get(std::move(group)); map && *map) {
    (*map)->mark_cold(kept);
  }
  co_return std::expected<void, oriel_core::Error>();
}

boost::asio::awaitable<void> update_sender_key_devices(std::shared_ptr<store::ProtocolStore> store,
                                                       SenderKeyDeviceCache cache, std::string group,
                                                       std::vector<Jid> devices, OwnUsers own) {
  if (devices.empty()) co_return;
  auto r = co_await set_sender_key_status_for_devices(std::move(store), cache, group, std::move(devices), true,
                                                      std::move(own));
  if (!r) {
    oriel_core::log::logger(kSendTarget)->warn("Failed to update sender key devices for {}: {:#}", group, r.error());
    co_await cache.invalidate(std::move(group));
  }
}

}  // namespace oriel::sender_key_device_cache
