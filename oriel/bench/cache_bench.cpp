// PortableCache hit, miss and insert-with-eviction, each beside a std::unordered_map under
// a std::shared_mutex doing the same work, at 1 and 8 threads. Every thread drives its
// cache calls from one coroutine on an io_context of its own; "allocs/op" counts calls of
// the global operator new per operation.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "oriel/portable_cache/portable_cache.hpp"

// The counting operator new below hands out malloc memory, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// One counter per thread needs no atomic, and a thread's before/after difference holds only its
// own allocations.
thread_local std::uint64_t t_allocs = 0;
}  // namespace

// Replaces the global operator new for the whole program, library code included. malloc(0) may
// return null, which operator new must not do, so a request for 0 bytes asks for 1.
void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms release with std::free because the memory came from std::malloc; the sized form has
// no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using boost::asio::awaitable;
using oriel::portable_cache::PortableCache;
using Value = std::shared_ptr<const int>;
using Cache = PortableCache<std::string, Value>;

constexpr std::size_t kEntries = 10'000;

std::vector<std::string> make_keys(const char* prefix) {
  std::vector<std::string> k;
  for (std::size_t i = 0; i < kEntries; ++i) k.push_back(prefix + std::to_string(100000 + i) + "@s.net.0");
  return k;
}

const std::vector<std::string>& present_keys() {
  static const std::vector<std::string> keys = make_keys("15550");
  return keys;
}

// Same length and shape as the present keys but a different fifth digit, so no key is in both
// lists and each lookup misses.
const std::vector<std::string>& absent_keys() {
  static const std::vector<std::string> keys = make_keys("15559");
  return keys;
}

// A random walk over the keys, different per thread.
std::vector<std::uint32_t> walk(int thread) {
  // The seed depends only on the thread index (0 gives 1, 1 gives 7920), so every run repeats the
  // same walks.
  std::mt19937 gen(static_cast<unsigned>(thread) * 7919u + 1u);
  // 65,536 steps, matched by the 0xffff mask in the lookup loops. The two must change together, or
  // the mask would skip steps or read past the end.
  std::vector<std::uint32_t> out(1 << 16);
  for (auto& i : out) i = static_cast<std::uint32_t>(gen() % kEntries);
  return out;
}

// Blocks until the coroutine has finished. Callers depend on that: their lambdas capture locals by
// reference, and the closure itself is a temporary that lives only until this call returns.
template <class F>
void run_on_io(F&& body) {
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, std::forward<F>(body)(), boost::asio::detached);
  io.run();
}

Cache& shared_cache() {
  // The first thread to arrive builds and fills the cache while the others wait on the static's
  // initialisation. Room for 20,000 entries against 10,000 keys leaves the fill well short of the
  // limit, so hits stay hits.
  static Cache cache = [] {
    Cache c = Cache::builder().max_capacity(kEntries * 2).build();
    run_on_io([&]() -> awaitable<void> {
      for (const auto& k : present_keys()) co_await c.insert(k, std::make_shared<const int>(1));
    });
    return c;
  }();
  return cache;
}

struct LockedMap {
  std::shared_mutex m;
  std::unordered_map<std::string, Value> map;
};

LockedMap& shared_map() {
  static LockedMap lm;
  // Filled in place under a once flag, since a std::shared_mutex can be neither copied nor moved
  // out of an initialising lambda. Threads that arrive during the fill wait in call_once.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& k : present_keys()) lm.map.emplace(k, std::make_shared<const int>(1));
  });
  return lm;
}

void report(benchmark::State& state, std::uint64_t allocs) {
  state.SetItemsProcessed(state.iterations());
  // The library adds up the counters of all threads, and kAvgThreads divides by their number:
  // eight threads at 1 allocation per operation report 1, not 8. The max avoids dividing by zero.
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())),
                         benchmark::Counter::kAvgThreads);
}

void lookup_cache(benchmark::State& state, const std::vector<std::string>& keys) {
  Cache& cache = shared_cache();
  const auto order = walk(state.thread_index());
  std::uint64_t allocs = 0;
  run_on_io([&]() -> awaitable<void> {
    std::size_t i = 0;
    // Runs 64 lookups before the counter is read, so allocations made only by the first calls stay
    // out of the result.
    for (int warm = 0; warm < 64; ++warm) benchmark::DoNotOptimize(co_await cache.get(keys[order[warm]]));
    const std::uint64_t before = t_allocs;
    for (auto _ : state) {
      // The mask wraps the walk: i = 65,536 reads order[0] again.
      auto v = co_await cache.get(keys[order[i++ & 0xffff]]);
      benchmark::DoNotOptimize(v);
    }
    allocs = t_allocs - before;
  });
  report(state, allocs);
}

void lookup_map(benchmark::State& state, const std::vector<std::string>& keys) {
  LockedMap& lm = shared_map();
  const auto order = walk(state.thread_index());
  std::size_t i = 0;
  const std::uint64_t before = t_allocs;
  for (auto _ : state) {
    std::optional<Value> v;
    {
      std::shared_lock lk(lm.m);
      auto it = lm.map.find(keys[order[i++ & 0xffff]]);
      // Copies the shared_ptr while the lock is held, so the value stays alive after unlocking. A
      // miss leaves v empty.
      if (it != lm.map.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
  }
  report(state, t_allocs - before);
}

void BM_CacheHit(benchmark::State& state) { lookup_cache(state, present_keys()); }
void BM_MapHit(benchmark::State& state) { lookup_map(state, present_keys()); }
void BM_CacheMiss(benchmark::State& state) { lookup_cache(state, absent_keys()); }
void BM_MapMiss(benchmark::State& state) { lookup_map(state, absent_keys()); }

// Insert of a new key into a full cache of 10,000: each insert evicts the oldest entry.
void BM_CacheInsertEvict(benchmark::State& state) {
  // A cache of its own rather than the shared one, because the inserts would push out the keys
  // that the hit benchmarks look up.
  Cache cache = Cache::builder().max_capacity(kEntries).build();
  std::uint64_t allocs = 0;
  run_on_io([&]() -> awaitable<void> {
    for (const auto& k : present_keys()) co_await cache.insert(k, std::make_shared<const int>(1));
    std::size_t n = 0;
    const std::uint64_t before = t_allocs;
    for (auto _ : state) {
      // Keys "0", "1", "2" and so on never repeat and never equal a fill key, so no insert
      // overwrites an existing entry.
      std::string key = std::to_string(n++);
      co_await cache.insert(std::move(key), std::make_shared<const int>(2));
    }
    allocs = t_allocs - before;
  });
  report(state, allocs);
}

void BM_MapInsertEvict(benchmark::State& state) {
  std::shared_mutex m;
  std::unordered_map<std::string, Value> map;
  // Keeps the keys in insertion order, as the map has none. Both hold the same 10,000 keys before
  // and after each pass.
  std::deque<std::string> fifo;
  for (const auto& k : present_keys()) {
    map.emplace(k, std::make_shared<const int>(1));
    fifo.push_back(k);
  }
  std::size_t n = 0;
  const std::uint64_t before = t_allocs;
  for (auto _ : state) {
    std::string key = std::to_string(n++);
    // The key and value are made before locking, so the lock covers only the container work.
    auto v = std::make_shared<const int>(2);
    std::unique_lock lk(m);
    map.erase(fifo.front());
    fifo.pop_front();
    // Copies the key, and so must come before the emplace that moves it away.
    fifo.push_back(key);
    map.emplace(std::move(key), std::move(v));
  }
  report(state, t_allocs - before);
}

// Wall-clock time makes the 1-thread and 8-thread rates comparable, including time spent waiting
// for locks.
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MapHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheMiss)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MapMiss)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheInsertEvict);
BENCHMARK(BM_MapInsertEvict);

}  // namespace

// Expands to main. Benchmarks register during static initialisation, before main runs, so the one
// registered below is included too.
BENCHMARK_MAIN();
namespace {
// Returns at once without suspending, so the loop below times little more than creating, awaiting
// and destroying one coroutine, a cost that each awaited cache call also carries.
awaitable<int> trivial(int v) { co_return v; }
void BM_TrivialAwait(benchmark::State& state) {
  run_on_io([&]() -> awaitable<void> {
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(co_await trivial(i++));
  });
}
BENCHMARK(BM_TrivialAwait);
}
