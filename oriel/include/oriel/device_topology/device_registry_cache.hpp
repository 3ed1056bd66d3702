#pragma once

// DeviceRegistryCache: the client's cache of one shared DeviceListRecord per user key, in
// front of the store's device-registry rows. Writers (holders of the registry lock) store
// and drop entries and each time record the touched user keys in the topology; readers
// fill it with what they found only in the store, without recording anything.
//
// Threads: any task on any thread. Entries are shared and never changed in place.
// Lifetimes: the cache object must outlive the awaitables of its operations.
// Cancellation: an operation cancelled while it waits changes nothing; once a store or
// drop is made, its topology record follows with no wait in between.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/cache_store/typed_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/store/records.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::device_topology {

using SharedDeviceList = std::shared_ptr<const store::DeviceListRecord>;

class DeviceRegistryCache {
 public:
  using Cache = cache_store::TypedCache<std::string, SharedDeviceList>;

  DeviceRegistryCache(Cache cache, std::shared_ptr<DeviceTopology> topology);

  // The client's registry cache: external under "device_registry" when the config holds a
  // store for it, else in memory with the configured capacity and time to live (5000
  // entries and 3600 s by default; an entry expires once it is that old, reads do not
  // extend it).
  static std::shared_ptr<DeviceRegistryCache> from_config(const cache_config::CacheConfig& config,
                                                          std::shared_ptr<DeviceTopology> topology);

  // The shared record under `key`, or none (also for a failing external store).
  boost::asio::awaitable<std::optional<SharedDeviceList>> get(std::string key) const;

  // Stores `record` under `key` only, then records one change covering `topology_keys`
  // (one to three keys, in order).
  boost::asio::awaitable<void> insert(const RegistryGuard& guard, std::vector<std::string> topology_keys,
                                      std::string key, SharedDeviceList record) const;

  // get for every key, in order; in memory under one hold of the cache's lock.
  boost::asio::awaitable<std::vector<std::optional<SharedDeviceList>>> get_many(std::vector<std::string> keys) const;

  // One insert of a batch: `record` stored under `key`, one change covering `topology_keys`.
  struct Insert {
    std::vector<std::string> topology_keys;
    std::string key;
    SharedDeviceList record;
  };
  // insert for every item, in order. In memory all are stored under one hold of the fill
  // mutex and of the cache's lock, and then the items' changes are recorded in order with
  // no wait in between; over an external store it is insert after insert.
  boost::asio::awaitable<void> insert_many(const RegistryGuard& guard, std::vector<Insert> items) const;

  // Fills the cache with a record a reader found only in the store. Only an absent (or
  // expired) key is filled: a writer's newer entry is never replaced by a reader's older
  // row. Records nothing in the topology.
  boost::asio::awaitable<void> promote(std::string key, SharedDeviceList record) const;

  // Drops `key` and then, always, records one change for it.
  boost::asio::awaitable<void> invalidate(const RegistryGuard& guard, std::string key) const;
  // invalidate for every key, in order. In memory all are dropped under one hold of the
  // fill mutex and of the cache's lock, then one change is recorded per key; over an
  // external store it is invalidate after invalidate.
  boost::asio::awaitable<void> invalidate_many(const RegistryGuard& guard, std::vector<std::string> keys) const;

  const std::shared_ptr<DeviceTopology>& topology() const { return topology_; }
  const Cache& cache() const { return cache_; }

 private:
  Cache cache_;
  std::shared_ptr<DeviceTopology> topology_;
  // Orders a reader's look-then-fill against the writers' stores and drops, so the fill
  // never lands over an entry stored after its look. Taken inside the registry lock, and
  // released before the topology is written.
  mutable oriel_core::sync::Mutex fill_mutex_;
};

}  // namespace oriel::device_topology
