// Relearning a known, persisted LID-PN pair (the recording rule's skip: three cache reads)
// beside three PortableCache hits doing the same reads. "allocs/op" counts calls of the C
// allocator (malloc and aligned_alloc, which the coroutine frames use) per operation on
// the benchmark's thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "alloc_count.hpp"
#include "io_run.hpp"
#include "oriel/cache_store/cache_config.hpp"
#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/lid_pn_cache/lid_pn_learning.hpp"
#include "oriel/portable_cache/portable_cache.hpp"

namespace {

using boost::asio::awaitable;
using oriel::lid_pn_cache::LearningSource;
using oriel::lid_pn_cache::LidPnCache;
using oriel::lid_pn_cache::LidPnEntry;
using oriel::portable_cache::PortableCache;
using oriel::portable_cache::SharedString;

constexpr const char* kLid = "123456789012345";
constexpr const char* kPhone = "15551234567";

using oriel_bench::run_on_io;

// Turns the allocations counted over the whole loop into a figure per operation: 3,000 over 1,000
// iterations is reported as 3. The lower bound of 1 keeps the division defined when no iteration
// ran.
void report(benchmark::State& state, std::uint64_t allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/op"] = static_cast<double>(allocs) /
                                static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_RelearnKnownPersistedPair(benchmark::State& state) {
  auto cache = LidPnCache::with_config(oriel::cache_config::CacheConfig{}.lid_pn_cache, nullptr);
  std::uint64_t allocs = 0;
  run_on_io([&]() -> awaitable<void> {
    // The pair has to be both added and marked persisted. With either step left out, the first
    // call below would have something to record instead of taking the skip.
    co_await cache->add(LidPnEntry::with_timestamp(kLid, kPhone, 1'700'000'000, LearningSource::Usync));
    co_await cache->mark_persisted(kPhone, kLid);
    // Taken once and passed to every call, so the price of the lock stays out of the measured
    // operation.
    auto guard = co_await cache->lock_mutation();
    // Warm-up calls, made before the counter is read, so that one-time allocations aren't charged
    // to the loop.
    for (int warm = 0; warm < 64; ++warm) {
      benchmark::DoNotOptimize(
          co_await oriel::lid_pn_cache::record_lid_pn_in_memory_guarded(cache, kLid, kPhone, LearningSource::Usync, guard));
    }
    // A per-thread counter is enough because run_on_io runs its io_context on the calling thread,
    // so the coroutine and its frames stay on this one.
    const std::uint64_t before = oriel_bench::thread_allocs();
    for (auto _ : state) {
      auto out =
          co_await oriel::lid_pn_cache::record_lid_pn_in_memory_guarded(cache, kLid, kPhone, LearningSource::Usync, guard);
      benchmark::DoNotOptimize(out);
    }
    allocs = oriel_bench::thread_allocs() - before;
  });
  // By now run_on_io has returned, so the coroutine is over and allocs holds its final value.
  report(state, allocs);
}
BENCHMARK(BM_RelearnKnownPersistedPair);

void BM_ThreePortableCacheHits(benchmark::State& state) {
  using EntryCache = PortableCache<SharedString, std::shared_ptr<const LidPnEntry>>;
  // The largest possible capacity, so no entry is evicted for space and each read below stays a
  // hit.
  auto by_lid = EntryCache::builder().max_capacity(UINT64_MAX).build();
  auto by_pn = EntryCache::builder().max_capacity(UINT64_MAX).build();
  auto persisted = PortableCache<SharedString, SharedString>::builder().max_capacity(UINT64_MAX).build();
  std::uint64_t allocs = 0;
  run_on_io([&]() -> awaitable<void> {
    auto e = std::make_shared<const LidPnEntry>(
        LidPnEntry::with_timestamp(kLid, kPhone, 1'700'000'000, LearningSource::Usync));
    // One shared entry is stored under both keys, and the third cache maps the phone number to the
    // LID.
    co_await by_lid.insert(e->lid, e);
    co_await by_pn.insert(e->phone_number, e);
    co_await persisted.insert(e->phone_number, e->lid);
    // The keys are built before the counter is read, so their construction is not counted against
    // the reads.
    const std::string lid = kLid;
    const std::string phone = kPhone;
    const std::uint64_t before = oriel_bench::thread_allocs();
    for (auto _ : state) {
      // All three results live to the end of the iteration, so their release is timed along with
      // the reads.
      auto a = co_await persisted.get(phone);
      auto b = co_await by_pn.get(phone);
      auto c = co_await by_lid.get(lid);
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(c);
    }
    allocs = oriel_bench::thread_allocs() - before;
  });
  report(state, allocs);
}
BENCHMARK(BM_ThreePortableCacheHits);

}  // namespace
