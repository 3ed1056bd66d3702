// Costs of the runtime and toolkit hot paths: spawn-and-join, a blocking closure's round
// trip, a runtime's start and shutdown as a verb runs it, the uncontended async mutex beside
// std::mutex (and the cost of awaiting a ready value, its floor), a timeout won by its
// task, and channel throughput between two tasks on the multi-thread runtime.

#include <cstdint>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace {

namespace asio = boost::asio;
using oriel_core::runtime::Task;
using oriel_core::runtime_impl::DefaultRuntime;
namespace sync = oriel_core::sync;

Task empty_task(sync::oneshot::Sender<int> done) {
  (void)done.send(0);
  co_return;
}

Task spawn_join_batch(int n) {
  DefaultRuntime rt;
  for (int i = 0; i < n; ++i) {
    auto ch = sync::oneshot::channel<int>();
    auto h = rt.spawn(empty_task(std::move(ch.first)));
    benchmark::DoNotOptimize(co_await ch.second.recv());
  }
}

void BM_SpawnAndJoinEmptyTask(benchmark::State& state) {
  oriel_core::runtime::MultiThreadRuntime rt(4, 1);
  constexpr int kBatch = 1000;
  for (auto _ : state) rt.block_on(spawn_join_batch(kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnAndJoinEmptyTask)->UseRealTime();

Task blocking_batch(int n) {
  DefaultRuntime rt;
  for (int i = 0; i < n; ++i) co_await rt.spawn_blocking([] {});
}

// One closure at a time through the blocking pool and back, on both kinds of runtime.
void BM_BlockingRoundTrip(benchmark::State& state) {
  std::unique_ptr<oriel_core::runtime::AsyncRuntime> rt;
  if (state.range(0) == 0) {
    rt = std::make_unique<oriel_core::runtime::CurrentThreadRuntime>(1);
  } else {
    rt = std::make_unique<oriel_core::runtime::MultiThreadRuntime>(2, 4);
  }
  constexpr int kBatch = 1000;
  for (auto _ : state) rt->block_on(blocking_batch(kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BlockingRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// A runtime of two workers and four blocking threads, as the web verbs build it, running
// one task that hands one closure to the blocking pool, then shut down.
void BM_VerbRuntimeStartAndShutdown(benchmark::State& state) {
  for (auto _ : state) {
    oriel_core::runtime::MultiThreadRuntime rt(2, 4);
    rt.block_on(blocking_batch(1));
  }
}
BENCHMARK(BM_VerbRuntimeStartAndShutdown)->UseRealTime()->Unit(benchmark::kMicrosecond);

Task lock_batch(sync::Mutex* m, int n) {
  for (int i = 0; i < n; ++i) {
    auto g = co_await m->lock();
    benchmark::DoNotOptimize(g);
  }
}

// Runs `batch(n)` once per iteration on a one-thread runtime; items are the n steps.
template <class Batch>
void run_batches(benchmark::State& state, int n, Batch batch) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  for (auto _ : state) rt.block_on(batch(n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
  sync::Mutex m;
  run_batches(state, 10000, [&m](int n) { return lock_batch(&m, n); });
}
BENCHMARK(BM_AsyncMutexUncontended);

// The floor under any lock() that hands its guard back through an awaitable: awaiting a
// value that is ready at once still starts and ends a coroutine frame.
boost::asio::awaitable<int> ready_value(int v) { co_return v; }

Task ready_value_batch(int n) {
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(co_await ready_value(i));
}

void BM_AwaitReadyValue(benchmark::State& state) { run_batches(state, 10000, ready_value_batch); }
BENCHMARK(BM_AwaitReadyValue);

// A 30 s timeout around a task that finishes at once: a timer started and called off.
Task timeout_batch(int n) {
  DefaultRuntime rt;
  for (int i = 0; i < n; ++i) {
    auto r = co_await oriel_core::runtime::timeout(rt, oriel_core::Duration::from_secs(30), ready_value(i));
    benchmark::DoNotOptimize(r);
  }
}

void BM_TimeoutWonByTask(benchmark::State& state) { run_batches(state, 1000, timeout_batch); }
BENCHMARK(BM_TimeoutWonByTask);

void BM_AsyncMutexTryLock(benchmark::State& state) {
  sync::Mutex m;
  for (auto _ : state) {
    auto g = m.try_lock();
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncMutexTryLock);

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  constexpr int kBatch = 10000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::lock_guard g(m);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StdMutexUncontended);

Task producer(sync::mpsc::Sender<std::uint64_t> tx, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
}

Task consumer(sync::mpsc::Receiver<std::uint64_t> rx, sync::oneshot::Sender<std::uint64_t> total) {
  std::uint64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  (void)total.send(sum);
}

Task channel_run(std::uint64_t n, std::size_t capacity) {
  DefaultRuntime rt;
  auto ch = sync::mpsc::channel<std::uint64_t>(capacity);
  auto done = sync::oneshot::channel<std::uint64_t>();
  rt.spawn_detached(consumer(std::move(ch.second), std::move(done.first)));
  rt.spawn_detached(producer(std::move(ch.first), n));
  benchmark::DoNotOptimize(co_await done.second.recv());
}

void BM_ChannelMessagesBetweenTwoTasks(benchmark::State& state) {
  oriel_core::runtime::MultiThreadRuntime rt(4, 1);
  const std::uint64_t n = 200'000;
  for (auto _ : state) rt.block_on(channel_run(n, static_cast<std::size_t>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ChannelMessagesBetweenTwoTasks)->Arg(64)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
