// CoreEventBus::dispatch of an event no handler wants, beside the relaxed atomic load it
// should cost about as much as; and, for scale, the dispatch of a wanted event (one shared
// allocation and one handler call).

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "oriel/events/event_bus.hpp"

namespace {

using namespace oriel::events;

struct CountingHandler final : EventHandler {
  void handle_event(std::shared_ptr<const Event>) override { ++seen; }
  InterestMask interest() const override { return InterestMask::of({EventKind::Connected, EventKind::Notification}); }
  std::uint64_t seen = 0;
};

void BM_RelaxedAtomicLoad(benchmark::State& state) {
  std::atomic<std::uint64_t> word{1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(word.load(std::memory_order_relaxed));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RelaxedAtomicLoad);

// The bus has one handler for kinds 0 and 13; the event raised is a receipt (kind 11),
// built once: the figure is the bus's own cost.
void BM_DispatchUnwanted(benchmark::State& state) {
  CoreEventBus bus;
  auto handler = std::make_shared<CountingHandler>();
  std::move(bus.subscribe_handler(handler)).detach();
  Receipt receipt;
  receipt.message_ids = {"3EB0ABCDEF0123456789AB"};
  for (auto _ : state) {
    bus.dispatch(std::move(receipt));
    benchmark::ClobberMemory();
  }
  if (handler->seen != 0) state.SkipWithError("an unwanted event reached the handler");
}
BENCHMARK(BM_DispatchUnwanted);

// The same raised as a whole Event value (the form a generic raiser holds).
void BM_DispatchUnwantedEventValue(benchmark::State& state) {
  CoreEventBus bus;
  auto handler = std::make_shared<CountingHandler>();
  std::move(bus.subscribe_handler(handler)).detach();
  for (auto _ : state) {
    bus.dispatch(Event(StreamReplaced{}));
    benchmark::ClobberMemory();
  }
  if (handler->seen != 0) state.SkipWithError("an unwanted event reached the handler");
}
BENCHMARK(BM_DispatchUnwantedEventValue);

// For scale: building and dropping a receipt payload, which an unwanted dispatch leaves
// to its raiser (has_handler_for lets raisers skip it).
void BM_BuildAndDropReceipt(benchmark::State& state) {
  for (auto _ : state) {
    Receipt r;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildAndDropReceipt);

void BM_DispatchWanted(benchmark::State& state) {
  CoreEventBus bus;
  auto handler = std::make_shared<CountingHandler>();
  std::move(bus.subscribe_handler(handler)).detach();
  for (auto _ : state) {
    bus.dispatch(Connected{});
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(handler->seen);
}
BENCHMARK(BM_DispatchWanted);

}  // namespace
