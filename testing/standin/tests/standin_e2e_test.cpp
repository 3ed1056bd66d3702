// The client's whole connection path against the service stand-in on 127.0.0.1: the
// WebSocket transport over TLS, the handshake exchange with a linked device's fields, the
// encrypted socket and the frame send and receive, then how each connection ends. After
// every connection nothing of it is left running.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oriel/socket/frame_io.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel/testing/fake_client_fields.hpp"
#include "oriel/testing/socket_support.hpp"
#include "oriel/version/version_lookup.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/time.hpp"
#include "oriel_http_client/blocking_http_client.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_proto/handshake.pb.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_standin {
namespace {

namespace asio = boost::asio;
using oriel::handshake::HandshakeError;
using oriel::socket::NoiseSocket;
using oriel::testing::FakeClientFields;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::net::DisconnectReason;
using oriel_core::net::TransportConnection;
using oriel_core::net::TransportEvent;
using oriel_core::net::TransportEventReceiver;
using oriel_noise::Bytes;
using Mode = oriel_noise::testing::NoiseResponder::Mode;

oriel_signal::KeyPair random_pair() {
  oriel_signal::crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

Bytes encoded(const Node& node) { return *oriel_binary::marshal::marshal_exact(node); }

// A node carrying `size` content bytes derived from `seed`.
Node sized_node(std::size_t size, int seed) {
  Bytes content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return NodeBuilder("message").attr("id", std::to_string(seed)).bytes(std::move(content)).build();
}

// What the client's reader saw of one connection until its event queue closed.
struct ReaderEnd {
  std::vector<Bytes> nodes;  // each decrypted node, encoded again
  std::optional<DisconnectReason> reason;
  int undecryptable = 0;
};

// The client's receive loop: frames out of the transport's messages, each decrypted and
// decoded with the socket's read side, until the queue closes.
asio::awaitable<ReaderEnd> client_reader(std::shared_ptr<NoiseSocket> socket, TransportEventReceiver* events) {
  ReaderEnd out;
  oriel_noise::framing::FrameDecoder decoder;
  for (;;) {
    auto event = co_await events->recv();
    if (!event) break;
    if (auto* data = std::get_if<TransportEvent::DataReceived>(&event->value)) {
      decoder.feed(data->bytes.span());
      while (auto frame = decoder.decode_frame()) {
        auto node = oriel::socket::decrypt_frame(*socket, std::move(*frame));
        if (node) {
          out.nodes.push_back(encoded(node->root().to_owned()));
        } else {
          ++out.undecryptable;
        }
      }
    } else if (auto* gone = std::get_if<TransportEvent::Disconnected>(&event->value)) {
      out.reason = gone->reason;
    }
  }
  co_return out;
}

// Events left in the queue until it closes.
asio::awaitable<int> drain(TransportEventReceiver* events) {
  int n = 0;
  while (co_await events->recv()) ++n;
  co_return n;
}

// One connection: the transport and its events, and the socket once the handshake is done.
struct Session {
  TransportConnection conn;
  std::shared_ptr<NoiseSocket> socket;
};

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() {
    oriel::socket::HandshakeDevice device{random_pair(), true, std::nullopt, std::nullopt, {}};
    for (int i = 0; i < 300; ++i) device.login_payload.push_back(static_cast<std::uint8_t>(i * 13));
    client = std::make_shared<FakeClientFields>(std::move(device));
  }

  // A transport to the stand-in trusting only its CA, then the handshake. The session keeps
  // the transport open on failure too, so the test can see its queue close.
  std::expected<std::shared_ptr<Session>, HandshakeError> open(std::shared_ptr<Session>* failed = nullptr) {
    oriel_ws_transport::WebSocketTransportSettings settings;
    settings.url = standin.url();
    settings.ca_bundle_path = standin.ca_file();
    auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
    auto conn = rt.block_on(factory->create_transport());
    if (!conn) ADD_FAILURE() << conn.error().message();
    if (!conn) return std::unexpected(HandshakeError::transport_error(conn.error()));
    auto session = std::make_shared<Session>(Session{std::move(*conn), nullptr});
    auto socket = rt.block_on(oriel::handshake::do_handshake(runtime, client, session->conn.transport,
                                                             session->conn.events));
    if (!socket) {
      if (failed) *failed = session;
      return std::unexpected(std::move(socket.error()));
    }
    session->socket = *socket;
    client->set_socket(*socket);
    return session;
  }

  // The stand-in side of connection `index` once its handshake completed, or null.
  std::shared_ptr<StandInConnection> established(std::size_t index) {
    auto peer = standin.wait_for_connection(index);
    if (!peer) {
      ADD_FAILURE() << "no connection " << index;
    } else if (!peer->wait_for_handshake()) {
      ADD_FAILURE() << "handshake failed: " << peer->failure();
      peer.reset();
    }
    return peer;
  }

  ReaderEnd read_until_closed(Session& s) { return rt.block_on(client_reader(s.socket, &s.conn.events)); }

  void send(const Node& node) {
    auto sent = rt.block_on(oriel::socket::send_node(client, node));
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // Drops every reference to the session and checks that none of its tasks keeps running.
  void release(std::shared_ptr<Session>& s) {
    client->set_socket(nullptr);
    s.reset();
    EXPECT_TRUE(eventually([&] { return rt.live_tasks() == 0; })) << rt.live_tasks() << " tasks left";
  }

  // One node each way over an established session.
  void exchange_one_node(Session& s, StandInConnection& peer, std::size_t peer_nodes_before) {
    send(sized_node(64, 1));
    ASSERT_TRUE(peer.wait_for_nodes(peer_nodes_before + 1));
    EXPECT_EQ(encoded(peer.nodes().back()), encoded(sized_node(64, 1)));
    ASSERT_TRUE(peer.push_node(sized_node(64, 2)));
    peer.ws().close(1000, "bye");
    auto end = read_until_closed(s);
    ASSERT_EQ(end.nodes.size(), 1u);
    EXPECT_EQ(end.nodes[0], encoded(sized_node(64, 2)));
  }

  // A chain for `leaf` as the client caches it, valid now.
  static oriel_noise::VerifiedCertChain cached_chain(const oriel_noise::Key32& leaf) {
    const auto now = static_cast<std::uint64_t>(oriel_core::time::now_secs());
    oriel_noise::VerifiedCertChain chain;
    chain.leaf_key = leaf;
    chain.intermediate_not_before = chain.leaf_not_before = now - 60;
    chain.intermediate_not_after = chain.leaf_not_after = now + 3600;
    return chain;
  }

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  std::shared_ptr<oriel::testing::CountingRuntime> runtime = std::make_shared<oriel::testing::CountingRuntime>(rt.handle());
  ServiceStandIn standin;
  std::shared_ptr<FakeClientFields> client;
};

TEST_F(EndToEndTest, XxCarriesNodesBothWaysStoresTheChainAndTheNextConnectUsesIk) {
  auto session = open();
  ASSERT_TRUE(session) << session.error().message();
  auto peer = established(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake_mode(), Mode::Xx);
  EXPECT_EQ(peer->client_payload(), client->device().login_payload);
  EXPECT_EQ(peer->client_static(), client->device().noise_key.public_key.public_key_bytes());
  EXPECT_EQ(client->chain_sets(), 1u);
  ASSERT_TRUE(client->device().server_cert_chain);
  EXPECT_EQ(client->device().server_cert_chain->leaf_key, standin.server_static_public());

  // Several nodes each way; only the 20 KiB one is encrypted on the blocking pool.
  const std::vector<Node> up = {sized_node(200, 1), sized_node(20 * 1024, 2), sized_node(0, 3), sized_node(3000, 4)};
  send(up[0]);
  EXPECT_EQ(runtime->blocking_calls.load(), 0);
  send(up[1]);
  EXPECT_EQ(runtime->blocking_calls.load(), 1);
  for (std::size_t i = 2; i < up.size(); ++i) send(up[i]);
  EXPECT_EQ(runtime->blocking_calls.load(), 1);
  ASSERT_TRUE(peer->wait_for_nodes(up.size()));
  auto got = peer->nodes();
  ASSERT_EQ(got.size(), up.size());
  for (std::size_t i = 0; i < up.size(); ++i) EXPECT_EQ(encoded(got[i]), encoded(up[i])) << i;

  const std::vector<Node> down = {sized_node(10, 5), sized_node(40 * 1024, 6), sized_node(500, 7)};
  for (const auto& n : down) ASSERT_TRUE(peer->push_node(n));
  peer->ws().close(1000, "bye");
  auto end = read_until_closed(**session);
  ASSERT_EQ(end.nodes.size(), down.size());
  for (std::size_t i = 0; i < down.size(); ++i) EXPECT_EQ(end.nodes[i], encoded(down[i])) << i;
  EXPECT_EQ(end.undecryptable, 0);
  release(*session);

  // The stored chain lets the next connection resume with IK; IK brings no chain to store.
  auto again = open();
  ASSERT_TRUE(again) << again.error().message();
  auto peer2 = established(1);
  ASSERT_TRUE(peer2);
  EXPECT_EQ(peer2->handshake_mode(), Mode::Ik);
  EXPECT_EQ(peer2->client_payload(), client->device().login_payload);
  EXPECT_EQ(client->chain_sets(), 1u);
  exchange_one_node(**again, *peer2, 0);
  release(*again);
}

TEST_F(EndToEndTest, IkOnAKeyTheServerNoLongerHoldsFallsBackAndStoresTheNewChain) {
  // The cached chain names a static key the server has since rotated away from.
  client->device().server_cert_chain = cached_chain(random_pair().public_key.public_key_bytes());
  auto session = open();
  ASSERT_TRUE(session) << session.error().message();
  auto peer = established(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake_mode(), Mode::XxFallback);
  EXPECT_EQ(peer->client_payload(), client->device().login_payload);
  EXPECT_EQ(client->chain_sets(), 1u);
  EXPECT_EQ(client->chain_clears(), 0u);
  ASSERT_TRUE(client->device().server_cert_chain);
  EXPECT_EQ(client->device().server_cert_chain->leaf_key, standin.server_static_public());
  exchange_one_node(**session, *peer, 0);
  release(*session);
}

struct FatalHelloCase {
  const char* name;
  Bytes (*answer)();
};

Bytes server_hello(std::optional<Bytes> ephemeral, std::optional<Bytes> payload) {
  oriel_proto::HandshakeMessage message;
  message.server_hello.emplace();
  message.server_hello->ephemeral = std::move(ephemeral);
  message.server_hello->payload = std::move(payload);
  return oriel_proto::encode(message);
}

const FatalHelloCase kFatalHellos[] = {
    {"undecodable", [] { return Bytes{0x1A, 0x7F, 0x01}; }},
    {"without_server_hello", [] { return Bytes{}; }},
    {"without_payload", [] { return server_hello(Bytes(32, 0x09), std::nullopt); }},
    // A well-formed answer from a server without the cached key's private half.
    {"payload_fails_to_decrypt",
     [] {
       auto e = random_pair().public_key.public_key_bytes();
       return server_hello(Bytes(e.begin(), e.end()), Bytes(48, 0x5A));
     }},
};

void PrintTo(const FatalHelloCase& c, std::ostream* os) { *os << c.name; }

class EndToEndFatalIkTest : public EndToEndTest, public ::testing::WithParamInterface<FatalHelloCase> {};

TEST_P(EndToEndFatalIkTest, ClearsTheCachedChainAndTheNextConnectUsesXx) {
  client->device().server_cert_chain = cached_chain(standin.server_static_public());
  standin.set_hello_answer(GetParam().answer());
  std::shared_ptr<Session> failed;
  auto session = open(&failed);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().is_crypto_fatal()) << session.error().message();
  EXPECT_EQ(client->chain_clears(), 1u);
  EXPECT_FALSE(client->device().server_cert_chain);
  EXPECT_EQ(client->force_xx_count().load(), 1u);
  // The handshake disconnected the transport: its queue closes.
  ASSERT_TRUE(failed);
  rt.block_on(drain(&failed->conn.events));
  release(failed);

  // Even with a chain cached again, the raised counter forces XX, which resets it.
  standin.set_hello_answer(std::nullopt);
  client->device().server_cert_chain = cached_chain(standin.server_static_public());
  auto again = open();
  ASSERT_TRUE(again) << again.error().message();
  auto peer = established(1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake_mode(), Mode::Xx);
  EXPECT_EQ(client->force_xx_count().load(), 0u);
  EXPECT_EQ(client->chain_sets(), 1u);
  exchange_one_node(**again, *peer, 0);
  release(*again);
}

INSTANTIATE_TEST_SUITE_P(Answers, EndToEndFatalIkTest, ::testing::ValuesIn(kFatalHellos),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndingCase {
  const char* name;
  void (*end)(WsServerConnection&);
  DisconnectReason expected;  // a ReadError matches any text
};

const EndingCase kEndings[] = {
    {"close_with_code_and_reason", [](auto& ws) { ws.close(4001, "replaced"); },
     {DisconnectReason::ServerClose{4001, "replaced"}}},
    {"close_without_payload", [](auto& ws) { ws.close_without_payload(); }, {DisconnectReason::ServerClose{1005, ""}}},
    {"stream_ended", [](auto& ws) { ws.end_stream(); }, {DisconnectReason::StreamEnded{}}},
    {"tcp_dropped", [](auto& ws) { ws.drop_tcp(); }, {DisconnectReason::ReadError{}}},
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndToEndEndingTest : public EndToEndTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndToEndEndingTest, TheReaderSeesTheNodesAndThenHowTheServerEnded) {
  auto session = open();
  ASSERT_TRUE(session) << session.error().message();
  auto peer = established(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->push_node(sized_node(100, 1)));
  ASSERT_TRUE(peer->push_node(sized_node(100, 2)));
  GetParam().end(peer->ws());

  auto end = read_until_closed(**session);
  EXPECT_EQ(end.nodes, (std::vector<Bytes>{encoded(sized_node(100, 1)), encoded(sized_node(100, 2))}));
  ASSERT_TRUE(end.reason);
  const DisconnectReason& expected = GetParam().expected;
  if (std::holds_alternative<DisconnectReason::ReadError>(expected.value)) {
    EXPECT_TRUE(std::holds_alternative<DisconnectReason::ReadError>(end.reason->value)) << end.reason->to_string();
  } else {
    EXPECT_EQ(*end.reason, expected) << end.reason->to_string();
  }
  release(*session);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndToEndEndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// The version fields in memory, stamped as the device record's command does.
class MemoryVersionRecord final : public oriel::version::VersionRecord {
 public:
  oriel::version::StoredVersion stored_version() const override { return stored; }
  asio::awaitable<void> set_app_version(oriel_core::version::WebClientVersion version) override {
    stored = {version, oriel_core::time::time_provider().now_millis()};
    co_return;
  }
  oriel::version::StoredVersion stored{{2, 3000, 1}, 0};
};

TEST(EndToEndVersionLookup, FetchesTheScriptOverHttpsTrustingOnlyTheTestCa) {
  std::vector<std::string> targets;
  std::mutex m;
  WsServerOptions options;
  options.http_handler = [&](const std::string& target) -> std::pair<unsigned, std::string> {
    std::lock_guard lk(m);
    targets.push_back(target);
    if (target != "/sw.js") return {404, ""};
    return {200, R"(self.__swData={"client_revision":1023456789,"other":1};)"};
  };
  WsServer server(std::move(options));
  const std::string host = "https://127.0.0.1:" + std::to_string(server.port());

  oriel_core::runtime::MultiThreadRuntime rt(1, 2);
  auto record = std::make_shared<MemoryVersionRecord>();
  oriel_http_client::HttpClientSettings trusting;
  trusting.ca_bundle_path = server.ca_file();
  auto fetched = rt.block_on(oriel::version::resolve_and_update_version(
      record, oriel_http_client::BlockingHttpClient::create(trusting), std::nullopt, {host}));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(record->stored.version, (oriel_core::version::WebClientVersion{2, 3000, 1023456789}));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(targets, (std::vector<std::string>{"/sw.js"}));
  }

  // Without the test CA the server's certificate is not trusted and nothing is stored.
  auto record2 = std::make_shared<MemoryVersionRecord>();
  oriel_http_client::HttpClientSettings untrusting;
  TestCa other_ca;
  untrusting.ca_bundle_path = other_ca.ca_file().string();
  auto refused = rt.block_on(oriel::version::resolve_and_update_version(
      record2, oriel_http_client::BlockingHttpClient::create(untrusting), std::nullopt, {host}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), oriel::version::VersionError::Kind::Request);
  EXPECT_EQ(record2->stored.last_fetched_ms, 0);
}

}  // namespace
}  // namespace oriel_standin
