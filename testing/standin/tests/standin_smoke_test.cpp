// A raw Noise client built from the handshake states, over the WebSocket transport, against
// the service stand-in: each handshake pattern completes and one node travels each way.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_binary/util.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_noise/framing.hpp"
#include "oriel_noise/handshake.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"
#include "oriel_standin/service_standin.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"

namespace oriel_standin {
namespace {

namespace asio = boost::asio;
using oriel_core::SharedBytes;
using oriel_core::net::TransportConnection;
using oriel_core::net::TransportEvent;
using oriel_noise::Bytes;
using Mode = oriel_noise::testing::NoiseResponder::Mode;

const Bytes kPrologue(oriel_noise::edge_routing::kPrologue, oriel_noise::edge_routing::kPrologue + 4);

asio::awaitable<bool> send(std::shared_ptr<oriel_core::net::Transport> t, Bytes bytes) {
  auto sent = co_await t->send(SharedBytes::from_vector(std::move(bytes)));
  co_return sent.has_value();
}

// The next whole frame from the transport's events, or none when the connection ended.
asio::awaitable<std::optional<Bytes>> recv_frame(oriel_core::net::TransportEventReceiver* events,
                                                 oriel_noise::framing::FrameDecoder* decoder) {
  std::optional<Bytes> out;
  for (;;) {
    if (auto frame = decoder->decode_frame()) {
      out = frame->to_vec();
      break;
    }
    auto e = co_await events->recv();
    if (!e) break;
    if (auto* d = std::get_if<TransportEvent::DataReceived>(&e->value)) decoder->feed(d->bytes.span());
    if (std::holds_alternative<TransportEvent::Disconnected>(e->value)) break;
  }
  co_return out;
}

struct Ciphers {
  std::optional<oriel_noise::NoiseCipher> write;
  std::optional<oriel_noise::NoiseCipher> read;
};

// The client side of one handshake, as the pattern `mode` runs it.
asio::awaitable<std::optional<Ciphers>> handshake(TransportConnection* conn, Mode mode, oriel_signal::KeyPair keys,
                                                  Bytes payload, oriel_noise::Key32 server_key) {
  std::optional<Ciphers> out;
  oriel_noise::framing::FrameDecoder decoder;
  Bytes routing{0xAA, 0xBB, 0xCC};
  auto header = oriel_noise::edge_routing::build_handshake_header(oriel_noise::ByteView(routing));
  if (mode == Mode::Xx) {
    auto xx = oriel_noise::XxHandshakeState::create(keys, payload, kPrologue);
    auto hello = xx->build_client_hello();
    auto framed = oriel_noise::framing::encode_frame(*hello, oriel_noise::ByteView(header.header));
    co_await send(conn->transport, std::move(*framed));
    auto server_hello = co_await recv_frame(&conn->events, &decoder);
    if (!server_hello) co_return out;
    auto finish = xx->read_server_hello_and_build_client_finish(*server_hello);
    if (!finish) co_return out;
    co_await send(conn->transport, std::move(*oriel_noise::framing::encode_frame(*finish, std::nullopt)));
    auto done = std::move(*xx).finish();
    if (!done) co_return out;
    out.emplace(Ciphers{std::move(done->write), std::move(done->read)});
    co_return out;
  }
  auto ik = oriel_noise::IkHandshakeState::create(keys, server_key, payload, kPrologue);
  auto hello = ik->build_client_hello();
  co_await send(conn->transport, std::move(*oriel_noise::framing::encode_frame(*hello, oriel_noise::ByteView(header.header))));
  auto server_hello = co_await recv_frame(&conn->events, &decoder);
  if (!server_hello) co_return out;
  auto answer = std::move(*ik).read_server_hello(*server_hello);
  if (!answer) co_return out;
  if (auto* complete = std::get_if<oriel_noise::TransportCiphers>(&*answer)) {
    out.emplace(Ciphers{std::move(complete->write), std::move(complete->read)});
    co_return out;
  }
  auto inputs = std::move(*std::get<std::unique_ptr<oriel_noise::IkFallbackInputs>>(*answer));
  auto fallback = oriel_noise::XxFallbackHandshakeState::from_ik_failure(std::move(inputs), kPrologue);
  auto finish = fallback->build_client_finish();
  if (!finish) co_return out;
  co_await send(conn->transport, std::move(*oriel_noise::framing::encode_frame(*finish, std::nullopt)));
  auto done = std::move(*fallback).finish();
  if (!done) co_return out;
  out.emplace(Ciphers{std::move(done->write), std::move(done->read)});
  co_return out;
}

// A transport to the stand-in, trusting its CA.
std::expected<TransportConnection, oriel_core::Error> connect(oriel_core::runtime::AsyncRuntime& rt,
                                                              const ServiceStandIn& standin) {
  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = standin.url();
  settings.ca_bundle_path = standin.ca_file();
  auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  return rt.block_on(factory->create_transport());
}

class StandInSmokeTest : public ::testing::TestWithParam<Mode> {};

TEST_P(StandInSmokeTest, HandshakeCompletesAndOneNodeTravelsEachWay) {
  const Mode mode = GetParam();
  oriel_core::runtime::MultiThreadRuntime rt(2, 2);
  ServiceStandIn standin;
  standin.set_node_handler([](StandInConnection&, const oriel_binary::Node& n) {
    std::vector<oriel_binary::Node> answers;
    if (n.tag.view() == "iq") answers.push_back(oriel_binary::NodeBuilder("pong").attr("id", "7").build());
    return answers;
  });

  auto conn = connect(rt, standin);
  ASSERT_TRUE(conn) << conn.error().message();

  oriel_signal::crypto::OsRandom random;
  auto keys = oriel_signal::KeyPair::generate(random);
  Bytes payload{'l', 'o', 'g', 'i', 'n'};
  // IK against a key the server does not hold makes it answer with the XX fallback.
  oriel_noise::Key32 server_key = standin.server_static_public();
  if (mode == Mode::XxFallback) server_key = oriel_signal::KeyPair::generate(random).public_key.public_key_bytes();
  auto ciphers = rt.block_on(handshake(&*conn, mode, keys, payload, server_key));
  ASSERT_TRUE(ciphers);

  auto peer = standin.wait_for_connection();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for_handshake()) << peer->failure();
  EXPECT_EQ(peer->handshake_mode(), mode);
  EXPECT_EQ(peer->client_payload(), payload);
  EXPECT_EQ(peer->client_static(), keys.public_key.public_key_bytes());
  EXPECT_EQ(peer->routing_info(), (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));

  auto plaintext = oriel_binary::marshal::marshal_exact(oriel_binary::NodeBuilder("iq").attr("id", "1").build());
  ASSERT_TRUE(plaintext);
  auto sealed = ciphers->write->encrypt_with_counter(0, *plaintext);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(rt.block_on(send(conn->transport, std::move(*oriel_noise::framing::encode_frame(*sealed, std::nullopt)))));
  ASSERT_TRUE(peer->wait_for_nodes(1));
  EXPECT_EQ(peer->nodes()[0].tag.view(), "iq");

  oriel_noise::framing::FrameDecoder decoder;
  auto reply = rt.block_on(recv_frame(&conn->events, &decoder));
  ASSERT_TRUE(reply);
  oriel_signal::crypto::VectorGcmBuffer buffer(*reply);
  ASSERT_TRUE(ciphers->read->decrypt_in_place(0, buffer));
  auto unpacked = oriel_binary::util::unpack_bytes(std::move(*reply));
  ASSERT_TRUE(unpacked);
  auto node = oriel_binary::marshal::unmarshal_ref(unpacked->span());
  ASSERT_TRUE(node);
  auto owned = node->to_owned();
  EXPECT_EQ(owned.tag.view(), "pong");

  rt.block_on(conn->transport->disconnect());
}

TEST(StandInRefusal, AWrongConnectionHeaderDropsTheConnection) {
  oriel_core::runtime::MultiThreadRuntime rt(2, 2);
  ServiceStandIn standin;
  auto conn = connect(rt, standin);
  ASSERT_TRUE(conn) << conn.error().message();
  // The stand-in may cut the stream before this write is flushed, so its result is open.
  (void)rt.block_on(send(conn->transport, Bytes{'X', 'X', 6, 3, 0, 0, 1, 0}));

  auto peer = standin.wait_for_connection();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->wait_for_handshake());
  EXPECT_EQ(peer->phase(), StandInConnection::Phase::Failed);
  EXPECT_EQ(peer->failure(), "bad connection header");
  // The client sees the stream cut without a close frame.
  auto last = rt.block_on([](oriel_core::net::TransportEventReceiver* rx) -> asio::awaitable<std::string> {
    std::string out;
    for (;;) {
      auto e = co_await rx->recv();
      if (!e) break;
      if (auto* d = std::get_if<TransportEvent::Disconnected>(&e->value)) out = d->reason.to_string();
    }
    co_return out;
  }(&conn->events));
  EXPECT_TRUE(last.starts_with("read error: ")) << last;
}

INSTANTIATE_TEST_SUITE_P(Patterns, StandInSmokeTest, ::testing::Values(Mode::Xx, Mode::Ik, Mode::XxFallback),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::Xx: return std::string("Xx");
                             case Mode::Ik: return std::string("Ik");
                             default: return std::string("XxFallback");
                           }
                         });

}  // namespace
}  // namespace oriel_standin
