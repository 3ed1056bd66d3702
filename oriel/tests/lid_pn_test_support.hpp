#pragma once

// The LID-PN cache, device topology and registry cache of one client, over a store that
// can be told to fail, on a runtime with virtual time.

#include <memory>
#include <string>
#include <utility>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace lid_pn_test {

using oriel::device_registry::RegistryParts;
using oriel::device_topology::DeviceRegistryCache;
using oriel::device_topology::DeviceTopology;
using oriel::lid_pn_cache::LearningSource;
using oriel::lid_pn_cache::LidPnCache;
using oriel::lid_pn_cache::LidPnEntry;
using oriel::store::DeviceInfo;
using oriel::store::DeviceListRecord;
using oriel::store::StoreError;

struct Client {
  oriel_core::runtime::ManualClockRuntime rt;
  std::shared_ptr<oriel::testing::InMemoryBackend> store = std::make_shared<oriel::testing::InMemoryBackend>();
  std::shared_ptr<oriel::testing::FaultyBackend> backend = std::make_shared<oriel::testing::FaultyBackend>(store);
  std::shared_ptr<DeviceTopology> topology = DeviceTopology::create();
  std::shared_ptr<LidPnCache> lid_pn = LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  std::shared_ptr<DeviceRegistryCache> registry =
      DeviceRegistryCache::from_config(oriel::cache_config::CacheConfig{}, topology);

  Client() { lid_pn->attach_topology(topology); }

  RegistryParts parts() const { return RegistryParts{lid_pn, registry, backend}; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  void add(std::string lid, std::string pn, std::int64_t created_at, LearningSource s = LearningSource::Usync) {
    run(lid_pn->add(LidPnEntry::with_timestamp(lid, pn, created_at, s)));
  }
  void mark(std::string pn, std::string lid) { run(lid_pn->mark_persisted(pn, lid)); }
  std::optional<std::string> current_lid(std::string pn) { return run(lid_pn->get_current_lid(pn)); }
  std::optional<std::string> phone_of(std::string lid) { return run(lid_pn->get_phone_number(lid)); }
};

inline DeviceListRecord record(std::string user, std::initializer_list<std::uint32_t> ids, std::int64_t ts = 100) {
  DeviceListRecord r;
  r.user = std::move(user);
  for (auto id : ids) r.devices.push_back(DeviceInfo{id, std::nullopt, false});
  r.timestamp = ts;
  return r;
}

inline StoreError store_failure(const char* what) { return StoreError::validation(what); }

}  // namespace lid_pn_test
