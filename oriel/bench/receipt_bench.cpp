// (a) A received receipt naming ten messages read into its event, beside the codec's
// decode of the same frame. (b) ResendRateLimiter::try_acquire on one chat's bucket,
// beside a PortableCache get plus an uncontended async mutex lock and unlock. The async
// cases run their loop inside one coroutine on an io_context of their own.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "oriel/events/event.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel/receipt/receipt_parse.hpp"
#include "oriel/retry/resend_rate_limiter.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace {

using boost::asio::awaitable;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;

// A read receipt from a group member naming ten messages (nine items and its own id).
std::vector<std::uint8_t> receipt_frame() {
  std::vector<std::string> ids;
  for (int i = 1; i < 10; ++i) ids.push_back("3EB0" + std::to_string(100000 + i) + "ABCDEF");
  Node node = NodeBuilder("receipt")
                  .attr("from", Jid::group("120363012345678901"))
                  .attr("participant", Jid::lid("123456789012345").with_device(3))
                  .attr("id", "3EB0100000ABCDEF")
                  .attr("type", "read")
                  .attr("t", "1700000000")
                  .children(std::vector<Node>{NodeBuilder("list").children(oriel::receipt::build_receipt_item_nodes(ids)).build()})
                  .build();
  auto bytes = oriel_binary::marshal::marshal_exact(node);
  return std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end());  // without the flags byte
}

void BM_ReceiptFrameDecode(benchmark::State& state) {
  const auto frame = receipt_frame();
  for (auto _ : state) {
    auto copy = frame;
    auto tree = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(copy)));
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ReceiptFrameDecode);

void BM_ReceiptToEvent(benchmark::State& state) {
  auto tree = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(receipt_frame()));
  const oriel_core::time::UtcDateTime now{std::chrono::milliseconds(1'700'000'000'000)};
  for (auto _ : state) {
    auto reading = oriel::receipt::read_receipt_stanza(tree->root(), now);
    oriel::events::Event event(std::move(reading.events.front()));
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_ReceiptToEvent);

template <class Body>
void run_async(benchmark::State& state, Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(&state), boost::asio::detached);
  io.run();
}

awaitable<void> limiter_loop(benchmark::State* state) {
  // No refusals: a burst larger than the iterations run.
  oriel::retry::ResendRateLimiter limiter(16, 4'000'000'000u, 10);
  const Jid chat = Jid::group("120363012345678901");
  for (auto _ : *state) {
    bool ok = co_await limiter.try_acquire(chat);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_RateLimiterTryAcquire(benchmark::State& state) { run_async(state, limiter_loop); }
BENCHMARK(BM_RateLimiterTryAcquire);

awaitable<void> cache_mutex_loop(benchmark::State* state) {
  using Cache = oriel::portable_cache::PortableCache<Jid, std::shared_ptr<int>>;
  Cache cache = Cache::builder().max_capacity(16).build();
  const Jid chat = Jid::group("120363012345678901");
  co_await cache.insert(chat, std::make_shared<int>(1));
  oriel_core::sync::Mutex mutex;
  for (auto _ : *state) {
    auto value = co_await cache.get(chat);
    auto guard = co_await mutex.lock();
    benchmark::DoNotOptimize(value);
  }
}

void BM_CacheGetPlusMutex(benchmark::State& state) { run_async(state, cache_mutex_loop); }
BENCHMARK(BM_CacheGetPlusMutex);

}  // namespace
