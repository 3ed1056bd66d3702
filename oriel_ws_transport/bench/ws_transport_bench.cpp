// Throughput of the WebSocket transport on loopback, beside a bare TLS socket and
// AES-256-GCM alone, for 200-byte and 16 KiB messages; and the TLS client configuration that
// each connection without one of its own builds with the system's roots, beside an empty
// one (the floor: the TLS layer's own set-up).

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_standin/test_ca.hpp"
#include "oriel_standin/ws_server.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Messages in flight per timed round: the round ends when the server has them all.
std::size_t batch_for(std::size_t size) { return size <= 1024 ? 512 : 64; }

void BM_WsTransport(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = batch_for(size);
  oriel_core::runtime::MultiThreadRuntime rt(2, 1);
  oriel_standin::WsServerOptions options;
  options.record_messages = false;
  oriel_standin::WsServer server(options);
  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = server.url();
  settings.ca_bundle_path = server.ca_file();
  auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  auto conn = rt.block_on(factory->create_transport());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto peer = server.wait_for_connection();
  auto message = oriel_core::SharedBytes::from_vector(std::vector<std::uint8_t>(size, 0x5A));
  std::uint64_t expected = 0;
  for (auto _ : state) {
    auto round = [](std::shared_ptr<oriel_core::net::Transport> t, oriel_core::SharedBytes m,
                    std::size_t n) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < n; ++i) {
        auto sent = co_await t->send(m);
        if (!sent) break;
      }
    };
    rt.block_on(round(conn->transport, message, batch));
    expected += batch * size;
    while (peer->received_bytes() < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
  rt.block_on(conn->transport->disconnect());
}

// The other direction: the server pushes a round of messages, the client takes them from
// the event queue (the reader task's path).
void BM_WsTransportReceive(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = batch_for(size);
  oriel_core::runtime::MultiThreadRuntime rt(2, 1);
  oriel_standin::WsServer server;
  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = server.url();
  settings.ca_bundle_path = server.ca_file();
  auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  auto conn = rt.block_on(factory->create_transport());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  auto peer = server.wait_for_connection();
  (void)conn->events.try_recv();  // Connected
  const std::vector<std::uint8_t> message(size, 0x5A);
  std::uint64_t total = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) peer->send_binary(message);
    auto take = [](oriel_core::net::TransportEventReceiver* rx, std::size_t n) -> asio::awaitable<std::uint64_t> {
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < n; ++i) {
        auto e = co_await rx->recv();
        if (!e) break;
        if (auto* d = std::get_if<oriel_core::net::TransportEvent::DataReceived>(&e->value)) bytes += d->bytes.size();
      }
      co_return bytes;
    };
    total += rt.block_on(take(&conn->events, batch));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  rt.block_on(conn->transport->disconnect());
}

// A TLS server on 127.0.0.1 that reads and counts bytes, on a thread of its own.
class TlsSink {
 public:
  TlsSink() : tls_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto id = ca_.issue_server({"127.0.0.1"});
    tls_.use_certificate_chain(asio::buffer(id.certificate_pem));
    tls_.use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      asio::ssl::stream<tcp::socket> s(io_, tls_);
      acceptor_.accept(s.next_layer());
      s.handshake(asio::ssl::stream_base::server);
      std::vector<std::uint8_t> buf(65536);
      boost::system::error_code ec;
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        received += n;
      }
    });
  }
  ~TlsSink() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const oriel_standin::TestCa& ca() const { return ca_; }
  std::atomic<std::uint64_t> received{0};

 private:
  oriel_standin::TestCa ca_;
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_TlsSocket(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t batch = batch_for(size);
  TlsSink sink;
  {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(sink.ca().ca_file().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(io, tls);
    s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()));
    s.handshake(asio::ssl::stream_base::client);
    std::vector<std::uint8_t> message(size, 0x5A);
    std::uint64_t expected = 0;
    for (auto _ : state) {
      for (std::size_t i = 0; i < batch; ++i) asio::write(s, asio::buffer(message));
      expected += batch * size;
      while (sink.received < expected) std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(expected));
    boost::system::error_code ignored;
    s.shutdown(ignored);
    s.next_layer().close(ignored);
  }
}

void BM_Aes256Gcm(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> key(32, 0x11), iv(12, 0x22), in(size, 0x5A), out(size + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    iv[11] = static_cast<std::uint8_t>(counter++);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_DefaultTlsConnector(benchmark::State& state) {
  for (auto _ : state) {
    auto made = oriel_ws_transport::default_tls_connector();
    if (!made) state.SkipWithError(made.error().message().c_str());
    benchmark::DoNotOptimize(made);
  }
}

void BM_EmptyTlsContext(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    benchmark::DoNotOptimize(context.native_handle());
  }
}

BENCHMARK(BM_DefaultTlsConnector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyTlsContext)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WsTransport)->Arg(200)->Arg(16384)->UseRealTime();
BENCHMARK(BM_WsTransportReceive)->Arg(200)->Arg(16384)->UseRealTime();
BENCHMARK(BM_TlsSocket)->Arg(200)->Arg(16384)->UseRealTime();
BENCHMARK(BM_Aes256Gcm)->Arg(200)->Arg(16384);

}  // namespace
