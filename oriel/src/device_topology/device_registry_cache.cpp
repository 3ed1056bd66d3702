#include "oriel/device_topology/device_registry_cache.hpp"

#include <array>
#include <span>

namespace oriel::device_topology {

DeviceRegistryCache::DeviceRegistryCache(Cache cache, std::shared_ptr<DeviceTopology> topology)
    : cache_(std::move(cache)), topology_(std::move(topology)) {}

std::shared_ptr<DeviceRegistryCache> DeviceRegistryCache::from_config(const cache_config::CacheConfig& config,
                                                                      std::shared_ptr<DeviceTopology> topology) {
  auto cache = cache_config::build_typed_cache<std::string, SharedDeviceList>(
      config.device_registry_cache, cache_config::TimeLimitUse::TimeToLive, config.stores.device_registry,
      cache_config::kDeviceRegistryNamespace, config.stores.call_timeout);
  return std::make_shared<DeviceRegistryCache>(std::move(cache), std::move(topology));
}

boost::asio::awaitable<std::optional<SharedDeviceList>> DeviceRegistryCache::get(std::string key) const {
  if (auto* mem = cache_.memory()) co_return co_await mem->get(key);
  co_return co_await cache_.get(key);
}

namespace {

// Records one change covering `keys`; the usual one to three are viewed without an
// allocation.
void record_keys(DeviceTopology& topology, const RegistryGuard& guard, const std::vector<std::string>& keys) {
  constexpr std::size_t kInline = 3;
  if (keys.size() <= kInline) {
    std::array<std::string_view, kInline> inline_keys;
    for (std::size_t i = 0; i < keys.size(); ++i) inline_keys[i] = keys[i];
    topology.record_registry(guard, std::span<const std::string_view>(inline_keys.data(), keys.size()));
    return;
  }
  std::vector<std::string_view> views(keys.begin(), keys.end());
  topology.record_registry(guard, views);
}

}  // namespace

boost::asio::awaitable<std::vector<std::optional<SharedDeviceList>>> DeviceRegistryCache::get_many(
    std::vector<std::string> keys) const {
  if (auto* mem = cache_.memory()) co_return co_await mem->get_many(keys);
  std::vector<std::optional<SharedDeviceList>> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(co_await cache_.get(key));
  co_return out;
}

boost::asio::awaitable<void> DeviceRegistryCache::insert(const RegistryGuard& guard,
                                                         std::vector<std::string> topology_keys, std::string key,
                                                         SharedDeviceList record) const {
  {
    // The fill mutex is taken at once when free, without a frame of its own.
    std::optional<oriel_core::sync::Mutex::Guard> fill = fill_mutex_.try_lock();
    if (!fill) fill.emplace(co_await fill_mutex_.lock());
    // In memory the typed cache and the plain insert add nothing but frames of their own.
    if (auto* mem = cache_.memory()) {
      auto stored = co_await mem->insert_and_return(std::move(key), std::move(record));
      (void)stored;
    } else {
      co_await cache_.insert(std::move(key), std::move(record));
    }
  }
  record_keys(*topology_, guard, topology_keys);
}

boost::asio::awaitable<void> DeviceRegistryCache::insert_many(const RegistryGuard& guard,
                                                              std::vector<Insert> items) const {
  if (items.empty()) co_return;
  auto* mem = cache_.memory();
  if (!mem) {
    // An external store waits on every call: each store is followed by its record at once,
    // so a cancelled batch leaves no store unrecorded.
    for (auto& item : items) {
      co_await insert(guard, std::move(item.topology_keys), std::move(item.key), std::move(item.record));
    }
    co_return;
  }
  {
    std::optional<oriel_core::sync::Mutex::Guard> fill = fill_mutex_.try_lock();
    if (!fill) fill.emplace(co_await fill_mutex_.lock());
    std::vector<std::pair<std::string, SharedDeviceList>> entries;
    entries.reserve(items.size());
    for (auto& item : items) entries.emplace_back(std::move(item.key), std::move(item.record));
    co_await mem->insert_many(std::move(entries));
  }
  for (const auto& item : items) record_keys(*topology_, guard, item.topology_keys);
}

boost::asio::awaitable<void> DeviceRegistryCache::promote(std::string key, SharedDeviceList record) const {
  std::optional<oriel_core::sync::Mutex::Guard> fill = fill_mutex_.try_lock();
  if (!fill) fill.emplace(co_await fill_mutex_.lock());
  auto present = co_await cache_.get(key);
  if (present) co_return;
  co_await cache_.insert(std::move(key), std::move(record));
}

boost::asio::awaitable<void> DeviceRegistryCache::invalidate(const RegistryGuard& guard, std::string key) const {
  {
    std::optional<oriel_core::sync::Mutex::Guard> fill = fill_mutex_.try_lock();
    if (!fill) fill.emplace(co_await fill_mutex_.lock());
    if (auto* mem = cache_.memory()) {
      co_await mem->invalidate(key);
    } else {
      co_await cache_.invalidate(key);
    }
  }
  topology_->record_registry(guard, {std::string_view(key)});
}

boost::asio::awaitable<void> DeviceRegistryCache::invalidate_many(const RegistryGuard& guard,
                                                                  std::vector<std::string> keys) const {
  if (keys.empty()) co_return;
  auto* mem = cache_.memory();
  if (!mem) {
    for (auto& key : keys) co_await invalidate(guard, std::move(key));
    co_return;
  }
  {
    std::optional<oriel_core::sync::Mutex::Guard> fill = fill_mutex_.try_lock();
    if (!fill) fill.emplace(co_await fill_mutex_.lock());
    co_await mem->invalidate_many(keys);
  }
  for (const auto& key : keys) topology_->record_registry(guard, {std::string_view(key)});
}

}  // namespace oriel::device_topology
