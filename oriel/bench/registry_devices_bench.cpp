// A registry read that the cache answers (a LID user known by its number, five devices)
// beside its floor: one DeviceRegistryCache::get and five with_device_hosting.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "io_run.hpp"
#include "oriel/cache_store/cache_config.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel/device_topology/device_registry_cache.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"

namespace {

using boost::asio::awaitable;
using oriel::device_topology::DeviceRegistryCache;
using oriel::device_topology::DeviceTopology;
using oriel::lid_pn_cache::LearningSource;
using oriel::lid_pn_cache::LidPnCache;
using oriel::lid_pn_cache::LidPnEntry;
using oriel::store::DeviceInfo;
using oriel::store::DeviceListRecord;
using oriel_binary::Jid;

constexpr const char* kLid = "123456789012345";
constexpr const char* kPhone = "15551234567";

using oriel_bench::run_on_io;

// The objects both benchmarks read. topology is declared first because the initializer of registry
// passes it on, and members are initialized in declaration order.
struct Registry {
  std::shared_ptr<DeviceTopology> topology = DeviceTopology::create();
  std::shared_ptr<LidPnCache> lid_pn = LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  std::shared_ptr<DeviceRegistryCache> registry =
      DeviceRegistryCache::from_config(oriel::cache_config::CacheConfig{}, topology);

  // The pair known, five devices cached under the LID. The store is never reached.
  awaitable<void> fill() {
    // The topology is attached before the pair is added, so the LID cache and the registry cache
    // already share one topology when the first entry arrives.
    lid_pn->attach_topology(topology);
    co_await lid_pn->add(LidPnEntry::with_timestamp(kLid, kPhone, 1'700'000'000, LearningSource::Usync));
    // (Named locals: g++ 12 mishandles braced lists in coroutine frames.)
    const std::vector<std::uint32_t> ids = {0, 1, 2, 3, 99};
    DeviceListRecord r;
    r.user = kLid;
    // Only id 99 is marked as hosted; 0 to 3 are not. The list thus gives with_device_hosting both
    // kinds to build.
    for (std::uint32_t id : ids) r.devices.push_back(DeviceInfo{id, std::nullopt, id == 99});
    auto shared = std::make_shared<const DeviceListRecord>(std::move(r));
    std::vector<std::string> keys = {kLid};
    // insert asks for the registry lock's guard as proof that it is held. The guard is a local, so
    // the lock is free again when fill ends, before the measured loop.
    auto guard = co_await topology->lock_registry();
    co_await registry->insert(guard, std::move(keys), kLid, std::move(shared));
  }
};

void BM_GetDevicesFromRegistryCacheHit(benchmark::State& state) {
  Registry reg;
  run_on_io([&]() -> awaitable<void> {
    co_await reg.fill();
    // The last part is null, so the lookup has to be answered from the two caches. This is why
    // fill must finish first.
    const oriel::device_registry::RegistryParts parts{reg.lid_pn, reg.registry, nullptr};
    const Jid jid = Jid::lid(kLid);
    for (auto _ : state) {
      auto devices = co_await oriel::device_registry::get_devices_from_registry(parts, jid);
      benchmark::DoNotOptimize(devices);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDevicesFromRegistryCacheHit);

void BM_RegistryCacheGetAndFiveJids(benchmark::State& state) {
  Registry reg;
  run_on_io([&]() -> awaitable<void> {
    co_await reg.fill();
    const Jid jid = Jid::lid(kLid);
    for (auto _ : state) {
      // Reads directly by the key that fill inserted, with no step from user to key. The result is
      // used without a check, which holds only because fill has cached this record.
      auto hit = co_await reg.registry->get(kLid);
      std::vector<Jid> devices;
      // Reserving keeps the floor at one allocation for the five addresses.
      devices.reserve((*hit)->devices.size());
      for (const auto& d : (*hit)->devices) {
        devices.push_back(jid.with_device_hosting(static_cast<std::uint16_t>(d.device_id), d.is_hosted));
      }
      benchmark::DoNotOptimize(devices);
    }
  });
  // An item is one lookup, not one device, in both benchmarks.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryCacheGetAndFiveJids);

}  // namespace
