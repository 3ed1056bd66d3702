// (c) Client::ensure_e2e_sessions over 100 devices whose sessions are all in the Signal
// store cache (gate open, no LID mapping), against 100 try_has_session calls on the same
// cache (on ready addresses, and on addresses written from the device JIDs). The
// "store_calls" counter is the backend calls the ensuring made (goal 0).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../tests/signal_store/sample_record.hpp"
#include "oriel/client/client.hpp"
#include "prekeys/session_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/testing/faulty_backend.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/runtime/async_runtime.hpp"

namespace {

namespace asio = boost::asio;
using oriel::client::Client;
using oriel_binary::Jid;

constexpr int kDevices = 100;

struct Fixture {
  explicit Fixture(oriel_core::runtime::CurrentThreadRuntime& rt) {
    auto record = rt.block_on(oriel::testing::make_linked_record());
    faulty = std::make_shared<oriel::testing::FaultyBackend>(record.backend);
    auto pm = rt.block_on(oriel::store::PersistenceManager::create(faulty));
    client = Client::assemble(oriel::testing::linked_client_parts({record.backend, *pm}, nullptr, rt.handle()));
    {
      // Opening the gate spawns the after-offline refresh on the client's runtime, which
      // queues it only on a thread inside the runtime.
      auto inside = rt.enter();
      client->service<oriel::prekeys::SessionService>().publish_offline_sync_live_state(0, std::nullopt);
    }
    for (int i = 0; i < kDevices; ++i) {
      devices.push_back(Jid::pn(std::to_string(15550100000 + i)).with_device(1));
      addresses.push_back(oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(devices.back()));
      rt.block_on(client->service<oriel::signal_store::SignalStoreService>().cache()->put_session(
          addresses.back(), oriel::signal_store::testing::sample_record()));
    }
  }
  ~Fixture() { client->signal_shutdown_sync(); }

  std::uint64_t store_calls() const {
    std::uint64_t n = 0;
    for (const char* op : {"get_session", "has_session", "get_sessions_batch"}) n += faulty->calls(op);
    return n;
  }

  std::shared_ptr<oriel::testing::FaultyBackend> faulty;
  std::shared_ptr<Client> client;
  std::vector<Jid> devices;
  std::vector<oriel_signal::ProtocolAddress> addresses;
};

asio::awaitable<void> ensure_loop(benchmark::State* state, std::shared_ptr<Client> c, std::vector<Jid> devices) {
  for (auto _ : *state) {
    auto r = co_await c->service<oriel::prekeys::SessionService>().ensure_e2e_sessions(devices);
    if (!r) state->SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_EnsureSessionsCached(benchmark::State& state) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  Fixture f(rt);
  const std::uint64_t before = f.store_calls();
  rt.block_on(ensure_loop(&state, f.client, f.devices));
  state.counters["store_calls"] = static_cast<double>(f.store_calls() - before);
}
BENCHMARK(BM_EnsureSessionsCached)->Unit(benchmark::kMicrosecond);

void BM_TryHasSessionTimes100(benchmark::State& state) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  Fixture f(rt);
  const auto& cache = f.client->service<oriel::signal_store::SignalStoreService>().cache();
  for (auto _ : state) {
    for (const auto& a : f.addresses) benchmark::DoNotOptimize(cache->try_has_session(a));
  }
}
BENCHMARK(BM_TryHasSessionTimes100)->Unit(benchmark::kMicrosecond);

// The same calls, each on the device's address written into one scratch address first, as
// any caller holding device JIDs must.
void BM_TryHasSessionFromJidTimes100(benchmark::State& state) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  Fixture f(rt);
  const auto& cache = f.client->service<oriel::signal_store::SignalStoreService>().cache();
  auto scratch = oriel_signal::ProtocolAddress::empty(oriel_signal::DeviceId{});
  for (auto _ : state) {
    for (const auto& d : f.devices) {
      oriel_binary::reset_protocol_address(d, scratch);
      benchmark::DoNotOptimize(cache->try_has_session(scratch));
    }
  }
}
BENCHMARK(BM_TryHasSessionFromJidTimes100)->Unit(benchmark::kMicrosecond);

}  // namespace
