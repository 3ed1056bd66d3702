// Throughput of the client's whole send path on loopback: node encoding, encryption in the
// Noise socket, the WebSocket transport over TLS, and the service stand-in decrypting and
// decoding each node. Compare with BM_TlsSocket and BM_Aes256Gcm of the same run.

#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "oriel/socket/frame_io.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel/testing/fake_client_fields.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace {

namespace asio = boost::asio;

// Nodes sent per timed round: the round ends when the stand-in has decoded them all.
std::size_t nodes_per_round(std::size_t size) { return size <= 1024 ? 512 : 64; }

// Starts `concurrent` tasks (as the client's tasks send stanzas) that send `n` copies of
// `node` between them, each through the whole send path; the caller waits for the stand-in.
asio::awaitable<void> start_round(std::shared_ptr<oriel_core::runtime::Runtime> rt,
                                  std::shared_ptr<oriel::socket::ClientFields> client, oriel_binary::Node node,
                                  std::size_t n, std::size_t concurrent) {
  for (std::size_t c = 0; c < concurrent; ++c) {
    auto one = [](std::shared_ptr<oriel::socket::ClientFields> client, oriel_binary::Node node,
                  std::size_t count) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto sent = co_await oriel::socket::send_node(client, node);
        if (!sent) break;
      }
    };
    auto task = one(client, node, n / concurrent);
    rt->spawn_detached(std::move(task));
  }
  co_return;
}

// A node whose frame plaintext (flags byte and encoded node) is `size` bytes.
oriel_binary::Node node_with_plaintext(std::size_t size) {
  auto build = [](std::size_t content) {
    return oriel_binary::NodeBuilder("message")
        .attr("id", "3EB0")
        .bytes(std::vector<std::uint8_t>(content, 0x5A))
        .build();
  };
  // The overhead is the same for every content length of one length class.
  const std::size_t overhead = 1 + oriel_binary::marshal::marshal_exact(build(size))->size() - size;
  return build(size - overhead);
}

// range(0): frame plaintext bytes per node; range(1): sending tasks.
void BM_EndToEndSend(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t concurrent = static_cast<std::size_t>(state.range(1));
  const std::size_t batch = nodes_per_round(size);
  oriel_core::runtime::MultiThreadRuntime rt(2, 2);
  oriel_standin::WsServerOptions options;
  options.record_messages = false;
  oriel_standin::ServiceStandIn standin(options);

  oriel_signal::crypto::OsRandom random;
  oriel::socket::HandshakeDevice device{oriel_signal::KeyPair::generate(random), true, std::nullopt, std::nullopt,
                                        std::vector<std::uint8_t>(64, 0x33)};
  auto client = std::make_shared<oriel::testing::FakeClientFields>(std::move(device));

  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = standin.url();
  settings.ca_bundle_path = standin.ca_file();
  auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  auto conn = rt.block_on(factory->create_transport());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto socket = rt.block_on(oriel::handshake::do_handshake(rt.handle(), client, conn->transport, conn->events));
  if (!socket) {
    state.SkipWithError(socket.error().message().c_str());
    return;
  }
  client->set_socket(*socket);
  auto peer = standin.wait_for_connection();

  auto node = node_with_plaintext(size);
  std::size_t total = 0;
  for (auto _ : state) {
    rt.block_on(start_round(rt.handle(), client, node, batch, concurrent));
    total += batch;
    while (peer->node_count() < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * size));
  client->set_socket(nullptr);
  rt.block_on(conn->transport->disconnect());
}

// 16384 bytes is the largest plaintext encrypted inline; 16448 takes the blocking pool.
BENCHMARK(BM_EndToEndSend)
    ->Args({200, 1})
    ->Args({200, 8})
    ->Args({16384, 1})
    ->Args({16384, 8})
    ->Args({16448, 1})
    ->UseRealTime();

}  // namespace
