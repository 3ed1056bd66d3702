// The app-state sync registry: taking a collection with SyncInFlight::try_begin_as and
// dropping its guard, beside one insert and one erase of an unordered_map under a
// std::mutex.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "app_state/sync_in_flight.hpp"

namespace {

using oriel::app_state::SyncHolder;
using oriel::app_state::SyncInFlight;
using oriel_appstate::PatchName;

void BM_TryBeginAndDrop(benchmark::State& state) {
  auto registry = SyncInFlight::create();
  for (auto _ : state) {
    auto guard = registry->try_begin_as(PatchName::RegularHigh, SyncHolder::Sync);
    benchmark::DoNotOptimize(guard);
  }
}
BENCHMARK(BM_TryBeginAndDrop);

void BM_MutexMapInsertErase(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<PatchName, std::pair<std::uint64_t, SyncHolder>> map;
  std::uint64_t g = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(m);
      map.emplace(PatchName::RegularHigh, std::pair{g++, SyncHolder::Sync});
    }
    benchmark::DoNotOptimize(map);
    std::lock_guard lk(m);
    map.erase(PatchName::RegularHigh);
  }
}
BENCHMARK(BM_MutexMapInsertErase);

}  // namespace
