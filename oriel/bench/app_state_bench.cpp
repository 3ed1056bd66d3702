// The app-state sync registry: taking a collection with SyncInFlight::try_begin_as and
// dropping its guard, beside one insert and one erase of an unordered_map under a
// std::mutex. The key requests: ten ids still within their window asked for again (no
// send goes out), beside ten unordered_map lookups under a std::mutex.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_state/key_requests.hpp"
#include "app_state/sync_in_flight.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel/testing/forwarding_devices.hpp"
#include "oriel_proto/message.pb.hpp"
#include "own_device/app_state_key_port.hpp"
#include "send/peer_send_port.hpp"

namespace {

using oriel::app_state::SyncHolder;
using oriel::app_state::SyncInFlight;
using oriel_appstate::PatchName;

void BM_TryBeginAndDrop(benchmark::State& state) {
  auto registry = SyncInFlight::create();
  for (auto _ : state) {
    // The guard lives only for the loop body, so it is destroyed before the next pass asks for the
    // same collection. Kept any longer, it would still hold RegularHigh at that next call.
    auto guard = registry->try_begin_as(PatchName::RegularHigh, SyncHolder::Sync);
    benchmark::DoNotOptimize(guard);
  }
}
BENCHMARK(BM_TryBeginAndDrop);

void BM_MutexMapInsertErase(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<PatchName, std::pair<std::uint64_t, SyncHolder>> map;
  // Goes up by one per insert, so successive passes store (0, Sync), (1, Sync) and so on.
  std::uint64_t g = 0;
  for (auto _ : state) {
    {
      // The inner block ends this lock before the second one is taken. std::mutex is not
      // recursive, so without the braces the thread would lock a mutex it already holds.
      std::lock_guard lk(m);
      map.emplace(PatchName::RegularHigh, std::pair{g++, SyncHolder::Sync});
    }
    benchmark::DoNotOptimize(map);
    // Held to the end of the loop body and so covers the erase. The map is empty again when the
    // next pass starts, which means the emplace above inserts each time rather than finding the
    // key present.
    std::lock_guard lk(m);
    map.erase(PatchName::RegularHigh);
  }
}
BENCHMARK(BM_MutexMapInsertErase);

namespace asio = boost::asio;
using oriel::app_state::AppStateKeyRequests;
using oriel::app_state::KeyId;
using oriel_binary::Jid;

// Answers with the same single device whatever list it is given, and without suspending, so a
// lookup costs no real wait.
struct OwnDevices final : oriel::testing::ForwardingDevices {
  asio::awaitable<Lookup> get_user_devices(std::vector<Jid>) override {
    co_return std::vector<Jid>{Jid::pn("15550001111")};
  }
};
struct Sends final : oriel::send::PeerSendPort {
  asio::awaitable<Result> send_peer(Jid, oriel_proto::Message) override { co_return Result{}; }
};
// Reports that no key has been shared, and hands out listeners on a Notify that nothing here
// signals.
struct Keys final : oriel::own_device::AppStateKeyPort {
  oriel_core::sync::Notify shared;
  bool app_state_key_shared() const override { return false; }
  oriel_core::sync::Notify::Listener listen_app_state_key() override { return shared.listen(); }
};

// The ids differ only in their fifth byte: i = 3 gives {0, 0, 0, 1, 3, 0x5a}. Both the request
// benchmark and its map baseline use them.
std::vector<KeyId> ten_ids() {
  std::vector<KeyId> ids;
  for (std::uint8_t i = 0; i < 10; ++i) ids.push_back({0, 0, 0, 1, i, 0x5a});
  return ids;
}

void BM_KeyRequestDedupTenHeld(benchmark::State& state) {
  oriel::testing::FakeClientContext ctx;
  oriel::client::PortSlot<oriel::device_registry::DevicePort> devices{std::make_shared<OwnDevices>()};
  // Left without a port, unlike the other three slots. The slots and ctx are declared before
  // requests, so they are destroyed after it.
  oriel::client::PortSlot<oriel::prekeys::SessionPort> sessions;
  oriel::client::PortSlot<oriel::send::PeerSendPort> sends{std::make_shared<Sends>()};
  oriel::client::PortSlot<oriel::own_device::AppStateKeyPort> keys{std::make_shared<Keys>()};
  AppStateKeyRequests requests{ctx, AppStateKeyRequests::Needs{devices, sessions, sends, keys}};
  // 86,400 seconds is one day, far longer than a run. The untimed call before the loop asks for
  // the ids once, and that makes every timed call a repeat within the window.
  const auto window = oriel_core::Duration::from_secs(86'400);
  const auto ids = ten_ids();
  (void)ctx.run(requests.request_missing_keys_with_dedup(ids, window));
  // The loop runs inside one task, as a sync's calls do.
  ctx.run([](benchmark::State& st, AppStateKeyRequests& r, const std::vector<KeyId>& asked,
             oriel_core::Duration w) -> asio::awaitable<void> {
    // ctx.run is entered once for the whole loop, so starting and draining the context is not
    // charged to each pass.
    for (auto _ : st) {
      auto outcome = co_await r.request_missing_keys_with_dedup(asked, w);
      benchmark::DoNotOptimize(outcome);
    }
  }(state, requests, ids, window));
}
BENCHMARK(BM_KeyRequestDedupTenHeld);

void BM_MutexMapTenLookups(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<std::string, std::int64_t> map;
  std::vector<std::string> keys;
  for (const auto& id : ten_ids()) {
    // Built from a begin/end range because the ids start with zero bytes; a C-string constructor
    // would stop at the first and make all ten keys empty.
    keys.emplace_back(id.begin(), id.end());
    map.emplace(keys.back(), 1);
  }
  for (auto _ : state) {
    // One lock covers all ten lookups, so a pass pays for locking once.
    std::lock_guard lk(m);
    std::int64_t found = 0;
    // The result of find is used unchecked because each key was inserted above. With every value
    // 1, found ends at 10, and the sum keeps the lookups from being optimised away.
    for (const auto& k : keys) found += map.find(k)->second;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MutexMapTenLookups);

}  // namespace
