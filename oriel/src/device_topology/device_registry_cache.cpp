#include "oriel/device_topology/device_registry_cache.hpp"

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
  co_return co_await cache_.get(key);
}

boost::asio::awaitable<void> DeviceRegistryCache::insert(const RegistryGuard& guard,
                                                         std::vector<std::string> topology_keys, std::string key,
                                                         SharedDeviceList record) const {
  {
    auto fill = co_await fill_mutex_.lock();
    co_await cache_.insert(std::move(key), std::move(record));
  }
  std::vector<std::string_view> keys(topology_keys.begin(), topology_keys.end());
  topology_->record_registry(guard, keys);
}

boost::asio::awaitable<void> DeviceRegistryCache::promote(std::string key, SharedDeviceList record) const {
  auto fill = co_await fill_mutex_.lock();
  auto present = co_await cache_.get(key);
  if (present) co_return;
  co_await cache_.insert(std::move(key), std::move(record));
}

boost::asio::awaitable<void> DeviceRegistryCache::invalidate(const RegistryGuard& guard, std::string key) const {
  {
    auto fill = co_await fill_mutex_.lock();
    co_await cache_.invalidate(key);
  }
  topology_->record_registry(guard, {std::string_view(key)});
}

}  // namespace oriel::device_topology
