// Direct delivery through the bot's callback adapter (one event to one callback, run in a
// task of its own) beside the bare detached spawn of an empty task it is built on. Both run
// the spawned task to its end on the same runtime in each iteration.

#include <benchmark/benchmark.h>

#include <memory>

#include "oriel/bot/callback_bus_adapter.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace oriel;

asio::awaitable<void> empty_task() { co_return; }

void BM_SpawnDetachedEmpty(benchmark::State& state) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto inside = rt.enter();
  auto handle = rt.handle();
  for (auto _ : state) {
    handle->spawn_detached(empty_task());
    rt.run_until_idle();
  }
}
BENCHMARK(BM_SpawnDetachedEmpty);

void BM_DirectDeliveryOneCallback(benchmark::State& state) {
  oriel_core::runtime::ManualClockRuntime rt;
  auto record = rt.block_on(oriel::testing::make_linked_record());
  auto client = client::Client::assemble(oriel::testing::linked_client_parts(record, nullptr, rt.handle()));
  auto seen = std::make_shared<std::uint64_t>(0);
  bot::EventCallback cb = [seen](bot::SharedEvent, std::shared_ptr<client::Client>) -> asio::awaitable<void> {
    ++*seen;
    co_return;
  };
  auto callbacks = std::make_shared<const std::vector<bot::RegisteredHandler>>(
      std::vector<bot::RegisteredHandler>{{std::make_shared<const bot::EventCallback>(std::move(cb)),
                                           events::InterestMask::all()}});
  bot::CallbackBusAdapter adapter(callbacks, client, rt.handle());
  auto event = std::make_shared<const events::Event>(events::Connected{});
  auto inside = rt.enter();
  for (auto _ : state) {
    adapter.handle_event(event);
    rt.run_until_idle();
  }
  if (*seen != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a delivery went missing");
}
BENCHMARK(BM_DirectDeliveryOneCallback);

}  // namespace
