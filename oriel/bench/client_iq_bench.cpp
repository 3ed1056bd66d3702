// (c) One IQ round trip inside the process: waiter registered, the send step, the answer
// handed over by the intake as a received iq, the wait and the answer's reading; beside a
// bare one-shot channel send and receive in the same task, and one whose value comes from
// a spawned task while the receiver waits.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace {

namespace asio = boost::asio;
using oriel::client::Client;

asio::awaitable<void> bare_loop(benchmark::State* state) {
  for (auto _ : *state) {
    auto ch = oriel_core::sync::oneshot::channel<std::shared_ptr<int>>();
    (void)ch.first.send(std::make_shared<int>(1));
    auto got = co_await ch.second.recv();
    benchmark::DoNotOptimize(got);
  }
}

void BM_BareOneshotRoundTrip(benchmark::State& state) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  rt.block_on(bare_loop(&state));
}
BENCHMARK(BM_BareOneshotRoundTrip);

// Yields once, so that a task spawned before a wait runs only once the waiter is suspended.
asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

template <class Sender>
asio::awaitable<void> send_later(Sender tx) {
  co_await yield_once();
  (void)tx.send(std::make_shared<int>(1));
}

// The same channel with its value sent by a spawned task while the receiver waits: the
// spawn, the suspension and the wake-up that an answer arriving during a wait costs.
// `with_reactor`: a timer is pending on the runtime all along, as a client's runtime always
// has its socket and keepalive in the reactor, which each turn of the loop then polls.
asio::awaitable<void> bare_wait_loop(benchmark::State* state, bool with_reactor) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> pending;
  if (with_reactor) {
    pending.emplace(ex, asio::steady_timer::time_point::max());
    pending->async_wait([](const boost::system::error_code&) {});
  }
  for (auto _ : *state) {
    auto ch = oriel_core::sync::oneshot::channel<std::shared_ptr<int>>();
    asio::co_spawn(ex, send_later(std::move(ch.first)), asio::detached);
    auto got = co_await ch.second.recv();
    benchmark::DoNotOptimize(got);
  }
  if (pending) pending->cancel();
}

// range(0): 0 = a runtime with nothing in its reactor, 1 = one with a timer pending.
void BM_BareOneshotAcrossWait(benchmark::State& state) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  rt.block_on(bare_wait_loop(&state, state.range(0) == 1));
}
BENCHMARK(BM_BareOneshotAcrossWait)->Arg(0)->Arg(1);

// The send step: the answer arrives through the intake as soon as the request is "sent".
oriel::client::IqWaiters::SendStep answer_step(std::shared_ptr<Client> c, oriel::client::SharedNode answer) {
  co_await c->core().intake().process_node(std::move(answer));
  co_return std::expected<void, oriel::request::ClientError>();
}

asio::awaitable<void> deliver(std::shared_ptr<Client> c, oriel::client::SharedNode answer) {
  co_await yield_once();
  co_await c->core().intake().process_node(std::move(answer));
}

// The send step of a real connection: the answer comes later, once the caller waits (the
// delivery yields first, so the waiter is suspended when it arrives).
oriel::client::IqWaiters::SendStep later_step(std::shared_ptr<Client> c, oriel::client::SharedNode answer) {
  c->runtime()->spawn_detached(deliver(c, std::move(answer)));
  co_return std::expected<void, oriel::request::ClientError>();
}

asio::awaitable<void> iq_loop(benchmark::State* state, std::shared_ptr<Client> c, oriel::client::SharedNode answer,
                              bool later) {
  for (auto _ : *state) {
    auto step = later ? later_step(c, answer) : answer_step(c, answer);
    auto r = co_await c->core().iq_waiters().send_and_wait("bench-1", oriel::request::kDefaultIqTimeout, std::move(step));
    if (!r) state->SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// range(0): 0 = the answer is there when the send completes, 1 = it comes during the wait.
void BM_ClientIqRoundTrip(benchmark::State& state) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto record = rt.block_on(oriel::testing::make_linked_record());
  auto factory = std::make_shared<oriel::testing::MemoryTransportFactory>([](auto) {});
  auto client = Client::assemble(oriel::testing::linked_client_parts(record, factory, rt.handle()));
  client->state().is_running.store(true);
  auto node = oriel_binary::NodeBuilder("iq").attr("id", "bench-1").attr("type", "result").build();
  auto body = *oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  auto answer = std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(body));
  rt.block_on(iq_loop(&state, client, answer, state.range(0) == 1));
  client->signal_shutdown_sync();
}
BENCHMARK(BM_ClientIqRoundTrip)->Arg(0)->Arg(1);

}  // namespace
