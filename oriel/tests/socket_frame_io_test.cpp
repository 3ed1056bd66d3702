/*
 * Checks node traffic through a client's encrypted socket, from a built node to sealed bytes on an
 * in-memory connection and back through decryption. One test runs a full handshake against a
 * server peer. The others install a socket with fixed key seeds, so they can forge server frames
 * at a chosen counter or count the writes that reach the server end. The burst tests separate a
 * failure of the whole call from failures reported per entry. Everything runs on a virtual-time
 * runtime that moves only while a test blocks on it.
 */
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "oriel/socket/frame_io.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel/testing/fake_client_fields.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel/testing/noise_server_peer.hpp"
#include "oriel/testing/socket_support.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::socket::socket_frame_io_test {
namespace {

namespace asio = boost::asio;
using oriel::testing::FakeClientFields;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::runtime::Task;
using oriel_noise::Bytes;
using oriel_noise::KeyPair;

// One seed per direction: the socket seals with kUp and opens with kDown. Both directions can then
// count from 0 without using the same key and counter twice.
constexpr std::uint8_t kUp = 0x11;
constexpr std::uint8_t kDown = 0x22;

KeyPair random_pair() {
  oriel_signal::crypto::OsRandom random;
  return KeyPair::generate(random);
}

Node sample_node() {
  return NodeBuilder("iq").attr("id", "42").attr("type", "get").bytes(Bytes{1, 2, 3}).build();
}

Bytes node_bytes() { return *oriel_binary::marshal::marshal(sample_node()); }  // flags byte 0 first

// The same node as node_bytes, but with flags byte 0x02 and a zlib stream in place of the plain
// body. The raw flags byte is left out of the compressed input. compressBound gives the worst-case
// size; compress2 then lowers n to the real one, and the final resize cuts the unused tail, which
// would otherwise travel as part of the payload.
Bytes compressed_payload() {
  Bytes raw = node_bytes();
  uLongf n = compressBound(raw.size() - 1);
  Bytes out(1 + n);
  out[0] = 0x02;
  EXPECT_EQ(compress2(out.data() + 1, &n, raw.data() + 1, raw.size() - 1, 6), Z_OK);
  out.resize(1 + n);
  return out;
}

class FrameIoTest : public ::testing::Test {
 protected:
  FrameIoTest() : client(std::make_shared<FakeClientFields>(HandshakeDevice{random_pair(), true, std::nullopt, std::nullopt, {}})) {}

  // Skips the handshake. The test keeps its own pointer for decrypt_frame and the read counter,
  // while the send functions find the same socket through the client. Without this call the client
  // counts as not connected.
  void make_socket() {
    socket = NoiseSocket::with_stats(runtime, conn.client.transport, testing::cipher_for_seed(kUp),
                                     testing::cipher_for_seed(kDown), client->stats());
    client->set_socket(socket);
  }
  // A server frame as the read loop's decoder hands it over.
  oriel_noise::framing::Frame server_frame(const Bytes& plaintext, std::uint32_t counter) {
    // The counter is passed in, so the caller must keep it in step with the socket's read counter.
    // A difference makes the frame fail to open.
    auto sealed = *down.encrypt_with_counter(counter, plaintext);
    oriel_noise::framing::FrameDecoder decoder;
    decoder.feed(*oriel_noise::framing::encode_frame(sealed, std::nullopt));
    return *decoder.decode_frame();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  ManualClockRuntime rt;
  // Held for the whole test so that tasks spawned through DefaultRuntime run on rt. Declared after
  // rt, and so released before it is destroyed.
  ManualClockRuntime::EnterGuard enter = rt.enter();
  std::shared_ptr<testing::CountingRuntime> runtime = std::make_shared<testing::CountingRuntime>(rt.handle());
  oriel::testing::MemoryConnection conn = oriel::testing::open_memory_connection();
  std::shared_ptr<FakeClientFields> client;
  std::shared_ptr<NoiseSocket> socket;
  oriel_noise::NoiseCipher down = testing::cipher_for_seed(kDown);
};

// Takes the pointer by value: the coroutine frame then keeps the peer alive for as long as the
// accept runs.
Task accept_on(std::shared_ptr<oriel::testing::NoiseServerPeer> peer) { (void)co_await peer->accept(); }

TEST_F(FrameIoTest, NodesBothWaysAfterAHandshake) {
  auto pki = oriel_noise::testing::TestPki::generate();
  oriel_noise::testing::ScopedTrustedRoot root(pki.root.public_key.public_key_bytes());
  KeyPair server_static = random_pair();
  const Bytes prologue(oriel_noise::edge_routing::kPrologue, oriel_noise::edge_routing::kPrologue + 4);
  auto peer = std::make_shared<oriel::testing::NoiseServerPeer>(
      conn.server, oriel_noise::testing::NoiseResponder(
                       server_static, pki.chain_bytes_for(server_static.public_key.public_key_bytes()), prologue));
  // Must be spawned before the client's half: run blocks this thread until do_handshake ends, and
  // that needs the peer's answers.
  oriel_core::runtime_impl::DefaultRuntime().spawn_detached(accept_on(peer));
  auto established = run(handshake::do_handshake(runtime, client, conn.client.transport, conn.client.events));
  ASSERT_TRUE(established) << established.error().message();
  client->set_socket(*established);

  auto sent = run(send_node(client, sample_node()));
  ASSERT_TRUE(sent) << sent.error().message();
  auto up = run(peer->recv_plaintext());
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(*up, node_bytes());

  ASSERT_TRUE(run(peer->send_plaintext(node_bytes())));
  auto event = conn.client.events.try_recv();
  ASSERT_TRUE(event);
  auto* data = std::get_if<oriel_core::net::TransportEvent::DataReceived>(&event->value);
  ASSERT_NE(data, nullptr);
  oriel_noise::framing::FrameDecoder decoder;  // a fresh decoder for the encrypted phase
  decoder.feed(data->bytes.span());
  auto node = decrypt_frame(**established, *decoder.decode_frame());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->root().tag.view(), "iq");
  EXPECT_EQ(node->root().to_owned().debug(), sample_node().debug());
}

TEST_F(FrameIoTest, ReceivedFrames) {
  make_socket();
  Bytes leftover = node_bytes();
  leftover.push_back(0x00);
  Bytes bad_tag = node_bytes();
  // corrupt flips a bit after sealing; decoded tells whether a node must come out.
  struct Case {
    const char* name;
    Bytes plaintext;
    bool corrupt;
    bool decoded;
  };
  const Case cases[] = {
      {"plain", node_bytes(), false, true},
      {"compressed", compressed_payload(), false, true},
      {"bad tag", node_bytes(), true, false},
      {"after a bad tag", node_bytes(), false, true},  // the counter moved past the bad frame
      {"empty plaintext", Bytes{}, false, false},
      {"leftover bytes", leftover, false, false},
  };
  std::uint32_t counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = server_frame(c.plaintext, counter);
    // The authentication tag ends the frame, so one flipped bit there makes decryption fail while
    // the length stays right.
    if (c.corrupt) frame.data()[frame.size() - 1] ^= 0x01;
    auto node = decrypt_frame(*socket, std::move(frame));
    // Raised for failed frames too. After the third case both sides stand at 3, which is why the
    // fourth, sealed with counter 3, opens again.
    ++counter;
    EXPECT_EQ(socket->read_counter().load(), counter);
    ASSERT_EQ(node.has_value(), c.decoded);
    if (node) { EXPECT_EQ(node->root().to_owned().debug(), sample_node().debug()); }
  }
}

TEST_F(FrameIoTest, ExhaustedReadCounterRejectsAndStays) {
  make_socket();
  socket->read_counter() = NoiseSocket::kCounterLimit;
  // The frame is sealed with the very counter the socket expects, so the refusal comes from the
  // limit and not from a mismatch. The counter must stay put: wrapping round would accept old
  // nonces again.
  EXPECT_FALSE(decrypt_frame(*socket, server_frame(node_bytes(), NoiseSocket::kCounterLimit)));
  EXPECT_EQ(socket->read_counter().load(), NoiseSocket::kCounterLimit);
}

TEST_F(FrameIoTest, SendsWithoutAConnection) {
  // make_socket was not called, so the client has no socket to send on.
  auto single = run(send_raw_bytes(client, node_bytes()));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "client is not connected");

  std::vector<Bytes> payloads = {node_bytes(), node_bytes()};
  std::vector<SendResult> results;
  auto burst = run(send_raw_bytes_burst(client, payloads, results));
  // With no connection the burst fails as a whole: there are no per-entry results, yet the
  // payloads are consumed all the same.
  ASSERT_FALSE(burst);
  EXPECT_EQ(burst.error().kind(), FrameSendError::Kind::NotConnected);
  EXPECT_TRUE(payloads.empty());
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(conn.server->write_sizes().empty());
}

TEST_F(FrameIoTest, BurstsReportOneOutcomePerEntry) {
  make_socket();
  std::vector<Bytes> payloads;
  std::vector<SendResult> results;
  ASSERT_TRUE(run(send_raw_bytes_burst(client, payloads, results)));
  EXPECT_TRUE(results.empty());

  payloads = {node_bytes()};
  ASSERT_TRUE(run(send_raw_bytes_burst(client, payloads, results)));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);

  payloads = {node_bytes(), node_bytes(), node_bytes()};
  ASSERT_TRUE(run(send_raw_bytes_burst(client, payloads, results)));
  ASSERT_EQ(results.size(), 3u);
  for (auto& r : results) EXPECT_TRUE(r);
  EXPECT_TRUE(payloads.empty());
  // Each frame takes 19 bytes on the wire beyond its plaintext. The empty burst left no entry in
  // the list of writes.
  const std::size_t wire = node_bytes().size() + 19;
  EXPECT_EQ(conn.server->write_sizes(), (std::vector<std::size_t>{wire, 3 * wire}));  // the three share a write

  // The sender task has ended (its blocking work was refused): the queue is closed.
  runtime->refuse_blocking = true;
  // At 20,000 bytes the frame is large enough to be encrypted on the blocking pool. The refusal
  // there ends the sender task, and this send learns of it as a closed channel.
  auto failed = run(send_raw_bytes(client, Bytes(20'000, 0)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "encrypt/send error: sender channel closed");
  payloads = {node_bytes(), node_bytes(), node_bytes()};
  // Unlike a missing connection, a dead sender lets the call itself succeed and puts the error in
  // each entry. The results of the earlier burst are replaced, not added to.
  ASSERT_TRUE(run(send_raw_bytes_burst(client, payloads, results)));
  ASSERT_EQ(results.size(), 3u);
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EncryptSendErrorKind::ChannelClosed);
  }
}

TEST(FrameSendErrorTest, Texts) {
  EXPECT_EQ(FrameSendError::socket(SocketError::marshal(oriel_binary::BinaryError::invalid_node())).message(),
            "socket error: binary protocol marshalling failed");
  EXPECT_EQ(FrameSendError::encrypt_send(EncryptSendError::channel_closed()).message(),
            "encrypt/send error: sender channel closed");
  EXPECT_EQ(SocketError::cipher(oriel_noise::NoiseError::counter_exhausted()).message(),
            "noise cipher operation failed");
  EXPECT_EQ(SocketError::socket_closed().message(), "socket is closed");
}

}  // namespace
}  // namespace oriel::socket::socket_frame_io_test
