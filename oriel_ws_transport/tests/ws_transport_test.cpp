// The WebSocket transport against a TLS WebSocket server on 127.0.0.1.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oriel_core/log.hpp"
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_standin/ws_server.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "system_roots.hpp"

namespace oriel_ws_transport {
namespace {

using oriel_core::SharedBytes;
using oriel_core::net::TransportConnection;
using oriel_core::net::TransportEvent;
using oriel_standin::WsServer;
using oriel_standin::WsServerOptions;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

SharedBytes shared(std::vector<std::uint8_t> v) { return SharedBytes::from_vector(std::move(v)); }

// "connected", "data:<payload as text>", "disconnected:<display>".
std::string describe(const TransportEvent& e) {
  if (std::holds_alternative<TransportEvent::Connected>(e.value)) return "connected";
  if (auto* d = std::get_if<TransportEvent::DataReceived>(&e.value)) {
    return "data:" + std::string(d->bytes.data(), d->bytes.data() + d->bytes.size());
  }
  return "disconnected:" + std::get<TransportEvent::Disconnected>(e.value).reason.to_string();
}

// `actual` equals `expected`, or starts with it and goes on when it ends with '*'.
void expect_text(const std::string& actual, std::string expected) {
  if (!expected.ends_with('*')) {
    EXPECT_EQ(actual, expected);
    return;
  }
  expected.pop_back();
  EXPECT_TRUE(actual.starts_with(expected)) << actual;
  EXPECT_GT(actual.size(), expected.size()) << actual;
}

// Waits (bounded) until `done` holds; polls a real clock in small steps.
template <class F>
bool eventually(F done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class WsTransportTest : public ::testing::Test {
 protected:
  WebSocketTransportSettings settings_for(const WsServer& server) {
    WebSocketTransportSettings s;
    s.url = server.url();
    s.origin = "https://web.dezuzuvu.com";
    s.ca_bundle_path = server.ca_file();
    return s;
  }

  std::expected<TransportConnection, oriel_core::Error> open(WebSocketTransportSettings settings) {
    auto factory = std::make_shared<WebSocketTransportFactory>(std::move(settings));
    return rt_.block_on(factory->create_transport());
  }

  // Every event until the queue closes, each described.
  std::vector<std::string> drain(oriel_core::net::TransportEventReceiver& events) {
    return rt_.block_on([](oriel_core::net::TransportEventReceiver* rx) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (;;) {
        auto e = co_await rx->recv();
        if (!e) break;
        out.push_back(describe(*e));
      }
      co_return out;
    }(&events));
  }

  std::string next(oriel_core::net::TransportEventReceiver& events) {
    return rt_.block_on([](oriel_core::net::TransportEventReceiver* rx) -> boost::asio::awaitable<std::string> {
      auto e = co_await rx->recv();
      co_return e ? describe(*e) : std::string("closed");
    }(&events));
  }

  // Nothing of the transport keeps running.
  bool idle() { return eventually([&] { return rt_.live_tasks() == 0; }); }

  oriel_core::runtime::MultiThreadRuntime rt_{2, 2};
};

TEST_F(WsTransportTest, CarriesBinaryMessagesBothWaysAndClosesWithCode1000) {
  WsServer server;
  auto conn = open(settings_for(server));
  ASSERT_TRUE(conn) << conn.error().message();
  // Connected waits before anything has arrived.
  auto first = conn->events.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "connected");

  auto peer = server.wait_for_connection();
  ASSERT_TRUE(peer);
  const auto& req = peer->request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ws/chat");
  EXPECT_EQ(req.header("Origin"), "https://web.dezuzuvu.com");
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  std::vector<std::string> names;
  for (const auto& h : req.headers) names.push_back(h.first);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Origin", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));

  // A message longer than one outgoing frame arrives whole.
  std::vector<std::uint8_t> big(5 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  auto t = conn->transport;
  auto sent1 = rt_.block_on(t->send(shared(bytes_of("hello"))));
  auto sent2 = rt_.block_on(t->send(shared(big)));
  ASSERT_TRUE(sent1 && sent2);
  ASSERT_TRUE(peer->wait_for_messages(2));
  EXPECT_EQ(peer->received()[0], bytes_of("hello"));
  EXPECT_EQ(peer->received()[1], big);

  peer->send_binary(bytes_of("from server"));
  EXPECT_EQ(next(conn->events), "data:from server");

  rt_.block_on(t->disconnect());
  auto end = peer->wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->close_frame);
  EXPECT_EQ(end->code, 1000);
  EXPECT_EQ(end->reason, "");
  EXPECT_EQ(drain(conn->events), (std::vector<std::string>{"disconnected:unknown"}));

  auto after = rt_.block_on(t->send(shared(bytes_of("late"))));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Socket is closed");
  rt_.block_on(t->disconnect());  // a second disconnect changes nothing
  EXPECT_TRUE(idle());
}

struct EndingCase {
  const char* name;
  void (*end)(oriel_standin::WsServerConnection&);
  const char* expected;  // the display of the last event (a prefix when it ends with '*')
};

const EndingCase kEndings[] = {
    {"close_with_reason", [](auto& c) { c.close(1000, "bye"); }, "server close frame (code 1000: bye)"},
    {"close_without_payload", [](auto& c) { c.close_without_payload(); }, "server close frame (code 1005)"},
    {"stream_ended", [](auto& c) { c.end_stream(); }, "stream ended (EOF)"},
    {"tcp_dropped", [](auto& c) { c.drop_tcp(); }, "read error: *"},
    {"oversized_message", [](auto& c) { c.send_frame_header(kMaxIncomingMessageBytes + 1); }, "read error: *"},
    {"garbage", [](auto& c) { c.send_raw({0x8F, 0x01, 0x00}); }, "read error: *"},
};

class WsTransportEndingTest : public WsTransportTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(WsTransportEndingTest, ReportsHowTheServerEndedAfterTheDataItSent) {
  WsServer server;
  auto conn = open(settings_for(server));
  ASSERT_TRUE(conn) << conn.error().message();
  auto peer = server.wait_for_connection();
  ASSERT_TRUE(peer);
  // Text, ping and pong produce no event.
  peer->send_text("text");
  peer->send_ping("p");
  peer->send_pong("q");
  peer->send_binary(bytes_of("last data"));
  GetParam().end(*peer);

  auto events = drain(conn->events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "connected");
  EXPECT_EQ(events[1], "data:last data");
  expect_text(events[2], std::string("disconnected:") + GetParam().expected);
  conn->transport.reset();
  EXPECT_TRUE(idle());
}

INSTANTIATE_TEST_SUITE_P(Endings, WsTransportEndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WsTransportTest, DisconnectWithAFullQueueDropsThePendingMessage) {
  WsServer server;
  auto conn = open(settings_for(server));
  ASSERT_TRUE(conn);
  auto peer = server.wait_for_connection();
  ASSERT_TRUE(peer);
  for (int i = 0; i < 70; ++i) peer->send_binary(bytes_of(std::to_string(i)));
  // Connected and 63 messages fill the queue; the reader holds or reads the next one.
  ASSERT_TRUE(eventually([&] { return conn->events.len() == oriel_core::net::kTransportEventQueueCapacity; }));
  rt_.block_on(conn->transport->disconnect());

  auto events = drain(conn->events);
  ASSERT_EQ(events.size(), 65u);
  EXPECT_EQ(events.front(), "connected");
  for (int i = 0; i < 63; ++i) EXPECT_EQ(events[1 + i], "data:" + std::to_string(i));
  EXPECT_EQ(events.back(), "disconnected:unknown");
  EXPECT_TRUE(idle());
}

TEST_F(WsTransportTest, ReaderEndsWhenTheReceiverIsDroppedWhileTheWriterGoesOn) {
  auto logger = oriel_core::log::logger("oriel_ws_transport");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%v");
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::debug);

  WsServer server;
  auto conn = open(settings_for(server));
  ASSERT_TRUE(conn);
  auto peer = server.wait_for_connection();
  ASSERT_TRUE(peer);
  { auto dropped = std::move(conn->events); }
  peer->send_binary(bytes_of("nobody listens"));
  EXPECT_TRUE(idle());
  auto lines = sink->last_formatted();
  logger->sinks().pop_back();
  logger->set_level(level);
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text + "\n") || l == text; });
  };
  EXPECT_TRUE(logged("Dialing " + server.url()));
  EXPECT_TRUE(logged("<-- Received WebSocket data: 14 bytes"));
  EXPECT_TRUE(logged("Event receiver dropped"));

  auto sent = rt_.block_on(conn->transport->send(shared(bytes_of("still open"))));
  EXPECT_TRUE(sent);
  ASSERT_TRUE(peer->wait_for_messages(1));
}

TEST_F(WsTransportTest, DroppingTheTransportClosesTheConnection) {
  WsServer server;
  auto conn = open(settings_for(server));
  ASSERT_TRUE(conn);
  auto peer = server.wait_for_connection();
  ASSERT_TRUE(peer);
  conn->transport.reset();
  // The reader stops without a close frame and the socket goes.
  EXPECT_EQ(drain(conn->events), (std::vector<std::string>{"connected", "disconnected:unknown"}));
  auto end = peer->wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->close_frame);
  EXPECT_TRUE(idle());
}

struct FailureCase {
  const char* name;
  const char* expected;  // the error (a prefix when it ends with '*')
};

class WsTransportFailureTest : public WsTransportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WsTransportFailureTest, FailsWithNothingLeftRunning) {
  std::string name = GetParam().name;
  oriel_standin::TestCa other_ca("another CA");
  WsServerOptions options;
  if (name == "certificate_for_another_host") options.certificate_names = {"other.invalid"};
  if (name == "upgrade_refused") options.upgrade_status = 403;
  WsServer server(options);
  WebSocketTransportSettings s = settings_for(server);
  if (name == "unknown_host") s.url = "wss://no-such-host.invalid/ws/chat";
  if (name == "unknown_ca") s.ca_bundle_path = other_ca.ca_file().string();
  if (name == "unparsable_url") s.url = "not a url";
  if (name == "bad_port") s.url = "wss://127.0.0.1:99999/ws/chat";
  if (name == "bad_origin") s.origin = "https://web.dezuzuvu.com\r\nX: y";
  if (name == "refused") {
    // A port where nothing listens: the server's own port once it is gone.
    std::uint16_t port;
    { WsServer gone; port = gone.port(); }
    s.url = "wss://127.0.0.1:" + std::to_string(port) + "/ws/chat";
  }

  auto conn = open(s);
  ASSERT_FALSE(conn);
  expect_text(conn.error().message(), GetParam().expected);
  EXPECT_TRUE(idle());
}

const FailureCase kFailures[] = {
    {"unknown_host", "WebSocket connect failed: could not resolve to any address"},
    {"refused", "WebSocket connect failed: Connection refused"},
    {"certificate_for_another_host", "WebSocket connect failed: certificate verify failed*"},
    {"unknown_ca", "WebSocket connect failed: certificate verify failed*"},
    {"upgrade_refused", "WebSocket connect failed: The WebSocket handshake was declined by the remote peer"},
    {"unparsable_url", "Failed to parse URL: relative URL without a base"},
    {"bad_port", "Failed to parse URL: invalid port number"},
    {"bad_origin", "Invalid Origin https://web.dezuzuvu.com\r\nX: y: failed to parse header value"},
};

INSTANTIATE_TEST_SUITE_P(Failures, WsTransportFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller bounds create_transport (the client gives it 20 s). Against a server that
// accepts TCP and never answers TLS, the cut-short call leaves no task and closes its socket.
TEST(WsTransportTimeout, AConnectCutShortLeavesNothingBehind) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // never accepts
  oriel_standin::TestCa ca;
  WebSocketTransportSettings s;
  s.url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/chat";
  s.ca_bundle_path = ca.ca_file().string();
  auto factory = std::make_shared<WebSocketTransportFactory>(s);
  {
    oriel_core::runtime::ManualClockRuntime rt;
    auto bounded = [](std::shared_ptr<WebSocketTransportFactory> f)
        -> boost::asio::awaitable<std::string> {
      oriel_core::runtime_impl::DefaultRuntime drt;
      auto r = co_await oriel_core::runtime::timeout(drt, std::chrono::seconds(20), f->create_transport());
      co_return !r ? std::string("elapsed") : *r ? std::string("connected") : r->error().message();
    };
    EXPECT_EQ(rt.block_on(bounded(factory)), "elapsed");
    EXPECT_EQ(rt.live_tasks(), 0u);
  }
  // The client's end of the connection waiting in the backlog (if the cut came after TCP
  // connected) is closed: reading it ends.
  tcp::socket peer(io);
  silent.non_blocking(true);
  boost::system::error_code accepted = asio::error::would_block;
  for (int i = 0; i < 200 && accepted == asio::error::would_block; ++i) {
    silent.accept(peer, accepted);
    if (accepted == asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (accepted) return;  // cut before TCP connected: no socket was ever made
  peer.non_blocking(false);
  timeval limit{10, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::uint8_t> buf(4096);
  boost::system::error_code ec;
  while (!ec) peer.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// The name a directory of hashed certificates files `pem` under.
std::string hashed_name(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "unreadable";
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// Without a bundle of its own, the connector takes the roots from a directory of hashed
// certificates alone when there is one, else from the bundle file with the directory.
TEST_F(WsTransportTest, SystemRootsComeFromAHashedDirectoryAloneElseFromTheBundle) {
  WsServer server;
  oriel_standin::TestCa other("another CA");
  std::string pem;
  {
    std::ifstream in(server.ca_file());
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dir;  // file name, PEM
    bool bundle;                                            // the server's root as the file
    bool connects;
  };
  const Case table[] = {
      {"hashed directory, no bundle", {{hashed_name(pem), pem}}, false, true},
      {"unhashed directory, bundle", {{"root.pem", pem}}, true, true},
      {"hashed directory of another root, bundle", {{hashed_name(other.ca_pem()), other.ca_pem()}}, true, false},
      {"nothing", {}, false, false},
  };
  const auto base = std::filesystem::temp_directory_path() / ("roots-" + std::to_string(::getpid()));
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "certs");
    for (const auto& [name, text] : c.dir) std::ofstream(base / "certs" / name) << text;
    if (c.bundle) std::ofstream(base / "bundle.pem") << pem;
    EXPECT_EQ(detail::holds_hashed_certificates((base / "certs").string()),
              !c.dir.empty() && c.dir.front().first.ends_with(".0"));
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    ASSERT_FALSE(detail::load_roots(*context, (base / "bundle.pem").string(), (base / "certs").string()));
    WebSocketTransportSettings s = settings_for(server);
    s.tls_connector = context;
    auto conn = open(s);
    EXPECT_EQ(conn.has_value(), c.connects) << (conn ? "" : conn.error().message());
    if (conn) rt_.block_on(conn->transport->disconnect());
  }
  std::filesystem::remove_all(base);
}

TEST(WsTransportReport, IsTheFixedBudget) {
  // The figures are fixed; any transport the factory makes reports them.
  oriel_core::runtime::MultiThreadRuntime rt(1, 1);
  WsServer server;
  WebSocketTransportSettings s;
  s.url = server.url();
  s.ca_bundle_path = server.ca_file();
  auto factory = std::make_shared<WebSocketTransportFactory>(s);
  auto conn = rt.block_on(factory->create_transport());
  ASSERT_TRUE(conn);
  auto report = conn->transport->resource_report();
  EXPECT_EQ(report.read_buffer_bytes, 16'384u);
  EXPECT_EQ(report.write_buffer_bytes, 16'384u);
  EXPECT_EQ(report.total_buffer_bytes, 32'768u);
  rt.block_on(conn->transport->disconnect());
}

TEST(WebSocketTransportFactoryDefaults, PointAtTheServiceEndpoint) {
  WebSocketTransportFactory factory;
  EXPECT_EQ(factory.settings().url, "wss://web.dezuzuvu.com/ws/chat");
  EXPECT_EQ(factory.settings().origin, "https://web.dezuzuvu.com");
  EXPECT_FALSE(factory.settings().ca_bundle_path);
}

}  // namespace
}  // namespace oriel_ws_transport
