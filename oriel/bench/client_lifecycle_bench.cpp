// (a) One connect-login-teardown cycle of a client against the loopback stand-in, beside a
// bare transport connect with the XX handshake on the same stand-in.
// (c) 10,000 offline stanzas through the intake and offline resume, beside their decode
// alone.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "client/shared_node.hpp"
#include "handlers/server_stanza_service.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/service_nodes.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace {

namespace asio = boost::asio;
using oriel::client::Client;

struct StandInSetup {
  StandInSetup() {
    record = rt.block_on(oriel::testing::make_linked_record());
    standin.set_login_answer(oriel_standin::login_success("100200300@lid", 1'700'000'000));
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    client = Client::assemble(oriel::testing::linked_client_parts(record, factory, rt.handle()));
    client->state().is_running.store(true);
  }
  ~StandInSetup() {
    client->signal_shutdown_sync();
    client.reset();
  }
  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  oriel_standin::ServiceStandIn standin;
  oriel::testing::LinkedRecord record;
  std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> factory;
  std::shared_ptr<Client> client;
};

asio::awaitable<bool> bare_cycle(std::shared_ptr<Client> client,
                                 std::shared_ptr<oriel_ws_transport::WebSocketTransportFactory> factory) {
  auto opened = co_await factory->create_transport();
  if (!opened) co_return false;
  std::shared_ptr<oriel::socket::ClientFields> fields = client->core().frame_writer();
  auto shaken = co_await oriel::handshake::do_handshake(client->runtime(), fields, opened->transport, opened->events);
  co_await opened->transport->disconnect();
  co_return shaken.has_value();
}

void BM_BareConnectXxHandshake(benchmark::State& state) {
  StandInSetup s;
  for (auto _ : state) {
    s.client->state().force_xx.store(1);
    bool ok = s.rt.block_on(bare_cycle(s.client, s.factory));
    if (!ok) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_BareConnectXxHandshake)->Unit(benchmark::kMillisecond);

asio::awaitable<void> pass_task(std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> done) {
  (void)co_await c->core().run_connection_pass();
  done->set_value();
}

void BM_ConnectLoginTeardown(benchmark::State& state) {
  StandInSetup s;
  for (auto _ : state) {
    s.client->state().force_xx.store(1);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      auto inside = s.rt.enter();
      s.rt.handle()->spawn_detached(pass_task(s.client, done));
    }
    while (!s.client->state().logged_in.load()) std::this_thread::yield();
    s.client->core().end_connection(false);
    finished.wait();
  }
}
BENCHMARK(BM_ConnectLoginTeardown)->Unit(benchmark::kMillisecond);

constexpr int kOfflineStanzas = 10'000;
constexpr std::size_t kFramesPerChunk = 10;

std::vector<oriel_core::SharedBytes> offline_bodies() {
  std::vector<oriel_core::SharedBytes> out;
  out.reserve(kOfflineStanzas);
  for (int i = 0; i < kOfflineStanzas; ++i) {
    auto node = oriel_standin::offline_notification("off-" + std::to_string(i));
    out.push_back(*oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node)));
  }
  return out;
}

oriel_core::SharedBytes body_of(const oriel_binary::Node& node) {
  return *oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
}

void BM_OfflineStanzasDecodeOnly(benchmark::State& state) {
  const auto bodies = offline_bodies();
  for (auto _ : state) {
    for (const auto& b : bodies) {
      auto node = oriel_binary::OwnedNodeRef::decode(b);
      benchmark::DoNotOptimize(node);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOfflineStanzas);
}
BENCHMARK(BM_OfflineStanzasDecodeOnly)->Unit(benchmark::kMillisecond);

asio::awaitable<void> intake_all(std::shared_ptr<Client> client, const std::vector<oriel_core::SharedBytes>* bodies,
                                 oriel_core::SharedBytes preview) {
  auto announced = std::make_shared<oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(preview));
  co_await client->core().intake().process_decrypted_node(std::move(announced));
  // The preview's first-batch task arms offline resume once it runs.
  if (auto y = client->runtime()->yield_now()) co_await std::move(*y);
  // The message loop waits for the transport's next chunk whenever it has caught up with
  // the network, and the ack worker takes what was queued meanwhile. A loop that never
  // waits would fill the ack queue and measure the refusal of acks instead of their
  // queueing; here the loop gives up the thread after each chunk of kFramesPerChunk.
  auto executor = co_await asio::this_coro::executor;
  std::size_t seen = 0;
  std::shared_ptr<const void> owner;
  for (const auto& b : *bodies) {
    // As the message loop makes a decoded node shared and hands it over to be handled in
    // place, with the client held for a chunk's run of such nodes.
    auto node = oriel::client::share_decoded([&] { return oriel_binary::OwnedNodeRef::decode(b); });
    if (!owner) owner = client->core().keep_alive();
    if (auto rest = client->core().intake().process_at_once(std::move(node), owner)) {
      owner.reset();
      co_await std::move(*rest);
    }
    if (++seen % kFramesPerChunk == 0) {
      owner.reset();
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
}

// The client is not connected: acks and batch requests stop at the socket (the ack worker
// takes each queued ack and drops it unsent), so what is measured is the intake's own work
// with the offline accounting, the grant checks and the ack queue.
void BM_OfflineStanzasThroughIntake(benchmark::State& state) {
  for (const char* target : {"Client/Recv", "Client/OfflineResume", "Client/OfflineSync", "oriel::client::hooks"}) {
    oriel_core::log::logger(target)->set_level(spdlog::level::off);
  }
  const auto bodies = offline_bodies();
  const auto preview = body_of(oriel_standin::offline_preview(std::to_string(kOfflineStanzas)));
  oriel::testing::ClientHarness h;
  std::uint64_t continuations = 0;
  for (auto _ : state) {
    h.run(intake_all(h.client, &bodies, preview));
    state.PauseTiming();
    // One grant was taken by the first arrival; its continuation waits for the clock.
    continuations += h.client->service<oriel::handlers::ServerStanzaService>().offline_batches().continuation_allowed.load() ? 0 : 1;
    h.advance(oriel_core::Duration::from_millis(200));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOfflineStanzas);
  state.counters["grants_taken_per_pass"] =
      benchmark::Counter(static_cast<double>(continuations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OfflineStanzasThroughIntake)->Unit(benchmark::kMillisecond);

}  // namespace
