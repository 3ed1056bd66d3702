// Costs of a device change and of a snapshot read, each against the plain copy that
// bounds it: applying a command and marking dirty against a copy of the record into a new
// snapshot, and taking a snapshot against copying the record's stored size in bytes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "oriel/store/persistence_manager.hpp"
#include "oriel/testing/in_memory_backend.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation count for the "allocs" counters. Weak, so that another bench of this program
// that replaces the allocator keeps its own (the counters then read 0).
namespace {
std::atomic<std::uint64_t> g_allocs{0};
}
__attribute__((weak)) void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((weak)) void* operator new[](std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

namespace {

using namespace oriel::store;
namespace asio = boost::asio;

Device linked_device() {
  Device d = Device::create();
  d.pn = oriel_binary::Jid::pn("15551234567").with_device(12);
  d.lid = oriel_binary::Jid::lid("123456789012345").with_device(12);
  d.push_name = "Fleet bot";
  oriel_proto::ADVSignedDeviceIdentity account;
  account.details = std::vector<std::uint8_t>(60, 1);
  account.account_signature = std::vector<std::uint8_t>(64, 2);
  account.device_signature = std::vector<std::uint8_t>(64, 3);
  d.account = std::make_shared<const oriel_proto::ADVSignedDeviceIdentity>(account);
  d.server_cert_chain.emplace();
  d.edge_routing_info = oriel_core::SharedBytes::from_vector(std::vector<std::uint8_t>(12, 4));
  d.props_hash = "0123456789abcdef";
  return d;
}

// The bytes the device row holds for this record: keys, signature, secret, texts, blobs
// and the numeric columns.
std::size_t stored_size(const Device& d) {
  std::size_t n = 3 * 64 + 64 + 32 + d.push_name.size() + 10 * 8 + 2 * (32 + 16);
  if (d.pn) n += d.pn->to_string().size();
  if (d.lid) n += d.lid->to_string().size();
  if (d.account) n += account_codec::to_bytes(*d.account).size();
  if (d.edge_routing_info) n += d.edge_routing_info->size();
  if (d.props_hash) n += d.props_hash->size();
  return n;
}

asio::awaitable<std::shared_ptr<PersistenceManager>> make_manager() {
  auto r = co_await PersistenceManager::create(std::make_shared<oriel::testing::InMemoryBackend>());
  co_return *r;
}

std::shared_ptr<PersistenceManager> manager_with(oriel_core::runtime::ManualClockRuntime& rt) {
  auto pm = rt.block_on(make_manager());
  auto job = [](std::shared_ptr<PersistenceManager> m) -> asio::awaitable<void> {
    auto change = [](Device& d) { d = linked_device(); };
    co_await m->modify_device(std::move(change));
  };
  rt.block_on(job(pm));
  return pm;
}

void report_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

// The bound: copying the record into a new shared snapshot.
void BM_RecordCopyToSnapshot(benchmark::State& state) {
  BoundDevice bound{linked_device(), std::make_shared<oriel::testing::InMemoryBackend>()};
  auto before = g_allocs.load();
  for (auto _ : state) {
    auto snap = std::make_shared<const BoundDevice>(bound);
    benchmark::DoNotOptimize(snap);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_RecordCopyToSnapshot);

// The same copy kept in a slot that replaces the previous one, as a snapshot is: the old
// copy is freed while the new one lives, which the allocator serves more slowly.
void BM_RecordCopyReplacingSnapshot(benchmark::State& state) {
  BoundDevice bound{linked_device(), std::make_shared<oriel::testing::InMemoryBackend>()};
  auto slot = std::make_shared<const BoundDevice>(bound);
  auto before = g_allocs.load();
  for (auto _ : state) {
    auto next = std::make_shared<const BoundDevice>(bound);
    slot.swap(next);
    benchmark::DoNotOptimize(slot);
  }
  report_allocs(state, before);
  state.counters["record_bytes"] = static_cast<double>(sizeof(BoundDevice));
}
BENCHMARK(BM_RecordCopyReplacingSnapshot);

// A command applied in place, the dirty mark and the new snapshot: the write-locked part of
// process_command.
void BM_ApplyCommandAndMarkDirty(benchmark::State& state) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto pm = manager_with(rt);
  BoundDevice bound{linked_device(), pm->backend()};
  auto before = g_allocs.load();
  for (auto _ : state) {
    commands::apply_command_to_device(bound.device, DeviceCommand::IncrementLoginCounter{});
    pm->commit_locked(bound);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_ApplyCommandAndMarkDirty);

// The whole async call (write lock, command, snapshot, wake-up) driven to completion.
void BM_ProcessCommandAsync(benchmark::State& state) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto pm = manager_with(rt);
  auto job = [](std::shared_ptr<PersistenceManager> m, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) co_await m->process_command(DeviceCommand::IncrementLoginCounter{});
  };
  auto before = g_allocs.load();
  for (auto _ : state) {
    state.PauseTiming();
    auto task = job(pm, 64);
    state.ResumeTiming();
    rt.block_on(std::move(task));
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / 64.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessCommandAsync);

void BM_GetDeviceSnapshot(benchmark::State& state) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto pm = manager_with(rt);
  auto before = g_allocs.load();
  for (auto _ : state) {
    auto snap = pm->get_device_snapshot();
    benchmark::DoNotOptimize(snap);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_GetDeviceSnapshot);

// The bound for a snapshot: copying the record's stored size in bytes.
void BM_StoredSizeByteCopy(benchmark::State& state) {
  std::vector<std::uint8_t> src(stored_size(linked_device()), 7);
  state.counters["bytes"] = static_cast<double>(src.size());
  auto before = g_allocs.load();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy = src;
    benchmark::DoNotOptimize(copy.data());
  }
  report_allocs(state, before);
}
BENCHMARK(BM_StoredSizeByteCopy);

}  // namespace
