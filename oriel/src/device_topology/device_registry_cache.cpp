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
  // The usual one to three keys are viewed without an allocation.
  constexpr std::size_t kInline = 3;
  if (topology_keys.size() <= kInline) {
    std::array<std::string_view, kInline> inline_keys;
    for (std::size_t i = 0; i < topology_keys.size(); ++i) inline_keys[i] = topology_keys[i];
    topology_->record_registry(guard, std::span<const std::string_view>(inline_keys.data(), topology_keys.size()));
    co_return;
  }
  std::vector<std::string_view> keys(topology_keys.begin(), topology_keys.end());
  topology_->record_registry(guard, keys);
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

}  // namespace oriel::device_topology
