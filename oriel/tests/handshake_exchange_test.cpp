#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "client/connection_core.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel/testing/fake_client_fields.hpp"
#include "oriel/testing/memory_transport.hpp"
#include "oriel/testing/noise_server_peer.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_noise/testing/responder.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_proto/codec/handshake.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::handshake::handshake_exchange_test {
namespace {

namespace asio = boost::asio;
using oriel::socket::NoiseSocket;
using oriel::testing::FakeClientFields;
using oriel::testing::MemoryServerEnd;
using oriel::testing::NoiseServerPeer;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::runtime::Task;
using oriel_noise::Bytes;
using oriel_noise::Key32;
using oriel_noise::KeyPair;
using oriel_noise::VerifiedCertChain;
using oriel_noise::testing::NoiseResponder;
using Mode = NoiseResponder::Mode;

constexpr std::int64_t kStartMillis = 1'700'000'000'000;
constexpr std::uint64_t kNow = 1'700'000'000;
const Bytes kPrologue(oriel_noise::edge_routing::kPrologue, oriel_noise::edge_routing::kPrologue + 4);
const Bytes kLoginPayload = {0x08, 0x01, 0x12, 0x03, 'a', 'b', 'c'};

KeyPair random_pair() {
  oriel_signal::crypto::OsRandom random;
  return KeyPair::generate(random);
}

Bytes framed(const Bytes& payload) { return *oriel_noise::framing::encode_frame(payload, std::nullopt); }

using ServerScript = std::function<Task(std::shared_ptr<MemoryServerEnd>)>;

class HandshakeExchangeTest : public ::testing::Test {
 protected:
  HandshakeExchangeTest() {
    oriel::socket::HandshakeDevice device{random_pair(), false, std::nullopt, std::nullopt, {}};
    device.has_phone_number_jid = true;
    device.login_payload = kLoginPayload;
    client = std::make_shared<FakeClientFields>(std::move(device));
  }

  const Key32& server_key() const { return server_static.public_key.public_key_bytes(); }

  // A chain for `leaf` as the client would have cached it, valid around kNow.
  VerifiedCertChain cached_chain(const Key32& leaf) const {
    VerifiedCertChain c;
    c.intermediate_key = pki.intermediate.public_key.public_key_bytes();
    c.leaf_key = leaf;
    c.intermediate_not_before = c.leaf_not_before = kNow - 1000;
    c.intermediate_not_after = c.leaf_not_after = kNow + 100'000;
    return c;
  }

  // The server's chain, with validity bounds on both certificates when given.
  Bytes server_chain(std::uint64_t not_before = 0, std::uint64_t not_after = 0) const {
    auto intermediate = pki.intermediate_details();
    auto leaf = pki.leaf_details(server_key());
    if (not_after != 0) {
      intermediate.not_before = leaf.not_before = not_before;
      intermediate.not_after = leaf.not_after = not_after;
    }
    oriel_proto::CertChain chain;
    chain.intermediate = oriel_noise::testing::make_certificate(intermediate, pki.root.private_key);
    chain.leaf = oriel_noise::testing::make_certificate(leaf, pki.intermediate.private_key);
    return oriel_proto::encode(chain);
  }

  NoiseResponder responder(Bytes chain) const { return NoiseResponder(server_static, std::move(chain), kPrologue); }

  // A well-behaved server; records the peer for inspection.
  // (Scripts call coroutine functions: a capturing lambda coroutine would read its captures
  // from the closure, which does not live as long as the task.)
  ServerScript honest_server(Bytes chain) {
    return [this, chain](std::shared_ptr<MemoryServerEnd> end) { return run_honest(this, chain, std::move(end)); };
  }
  static Task run_honest(HandshakeExchangeTest* t, Bytes chain, std::shared_ptr<MemoryServerEnd> end) {
    t->peer = std::make_shared<NoiseServerPeer>(end, t->responder(chain));
    t->server_result = co_await t->peer->accept();
  }
  static Task run_split(HandshakeExchangeTest* t, std::shared_ptr<MemoryServerEnd> end);

  // Runs one connection attempt: the script plays the server alongside the client.
  HandshakeResult<std::shared_ptr<NoiseSocket>> attempt(ServerScript script) {
    conn = oriel::testing::open_memory_connection();
    auto root_task = [](ServerScript s, std::shared_ptr<MemoryServerEnd> end, std::shared_ptr<FakeClientFields> c,
                        oriel_core::net::TransportConnection* conn)
        -> asio::awaitable<HandshakeResult<std::shared_ptr<NoiseSocket>>> {
      auto rt = std::make_shared<oriel_core::runtime_impl::DefaultRuntime>();
      rt->spawn_detached(s(end));
      co_return co_await do_handshake(rt, c, conn->transport, conn->events);
    };
    auto task = root_task(std::move(script), conn.server, client, &conn.client);
    auto result = rt.block_on(std::move(task));
    rt.run_until_idle();
    return result;
  }

  ManualClockRuntime rt{kStartMillis};
  oriel_noise::testing::TestPki pki = oriel_noise::testing::TestPki::generate();
  oriel_noise::testing::ScopedTrustedRoot root{pki.root.public_key.public_key_bytes()};
  KeyPair server_static = random_pair();
  std::shared_ptr<FakeClientFields> client;
  oriel::testing::MemoryConnection conn;
  std::shared_ptr<NoiseServerPeer> peer;
  std::optional<std::expected<void, std::string>> server_result;
};

TEST_F(HandshakeExchangeTest, FullHandshakeStoresTheChainOnlyOnALinkedDevice) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked);
    client->device().has_phone_number_jid = linked;
    const std::size_t sets_before = client->chain_sets();
    auto socket = attempt(honest_server(server_chain()));
    ASSERT_TRUE(socket) << socket.error().message();
    ASSERT_TRUE(server_result && *server_result) << server_result->error();
    EXPECT_EQ(peer->responder().mode(), Mode::Xx);
    EXPECT_EQ(*peer->responder().client_payload(), kLoginPayload);
    EXPECT_EQ(*peer->responder().client_static(), client->device().noise_key.public_key.public_key_bytes());
    EXPECT_EQ(client->chain_sets() - sets_before, linked ? 1u : 0u);
    if (linked) { EXPECT_EQ(client->device().server_cert_chain->leaf_key, server_key()); }
    EXPECT_EQ(conn.server->disconnect_calls(), 0u);
    // The header and the hello went out as one write, the finish as a second.
    EXPECT_EQ(conn.server->write_sizes().size(), 2u);
  }
}

TEST_F(HandshakeExchangeTest, ResumedHandshakeOnAValidCachedChain) {
  client->device().server_cert_chain = cached_chain(server_key());
  client->force_xx_count() = 0;
  auto socket = attempt(honest_server(server_chain()));
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ(peer->responder().mode(), Mode::Ik);
  EXPECT_EQ(*peer->responder().client_payload(), kLoginPayload);
  EXPECT_EQ(client->chain_sets(), 0u);  // IK verifies no chain, so none is stored
  EXPECT_EQ(conn.server->write_sizes().size(), 1u);
}

TEST_F(HandshakeExchangeTest, ChoiceBetweenIkAndXx) {
  struct Case {
    const char* name;
    bool linked;
    std::uint32_t force_xx;
    bool chain;
    std::int64_t now_offset_secs;  // wall clock moved from the start
    Mode expected;
  };
  const Case cases[] = {
      {"ik", true, 0, true, 0, Mode::Ik},
      {"forced xx", true, 1, true, 0, Mode::Xx},
      {"not linked", false, 0, true, 0, Mode::Xx},
      {"no chain", true, 0, false, 0, Mode::Xx},
      {"at not_after", true, 0, true, 100'000, Mode::Xx},
      {"at not_before", true, 0, true, -1000, Mode::Ik},
      {"before not_before", true, 0, true, -1001, Mode::Xx},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt.clock().set_wall_millis(kStartMillis + c.now_offset_secs * 1000);
    client->device().has_phone_number_jid = c.linked;
    client->device().server_cert_chain.reset();
    if (c.chain) client->device().server_cert_chain = cached_chain(server_key());
    client->force_xx_count() = c.force_xx;
    auto socket = attempt(honest_server(server_chain()));
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_EQ(peer->responder().mode(), c.expected);
    EXPECT_EQ(client->force_xx_count().load(), 0u);  // every success resets it
  }
}

TEST(ChainAllowsIkTest, BoundsOfZeroNeverAllowIk) {
  VerifiedCertChain c;
  EXPECT_FALSE(chain_allows_ik(c, 1000));
  c.leaf_not_after = c.intermediate_not_after = 2000;
  EXPECT_TRUE(chain_allows_ik(c, 1000));
  EXPECT_FALSE(chain_allows_ik(c, 2000));
  c.intermediate_not_after = 0;
  EXPECT_FALSE(chain_allows_ik(c, 1000));
}

TEST_F(HandshakeExchangeTest, RefusedIkContinuesAsFallbackAndStoresTheNewChain) {
  client->device().server_cert_chain = cached_chain(random_pair().public_key.public_key_bytes());
  auto socket = attempt(honest_server(server_chain()));
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ(peer->responder().mode(), Mode::XxFallback);
  EXPECT_EQ(*peer->responder().client_payload(), kLoginPayload);
  EXPECT_EQ(client->chain_sets(), 1u);
  EXPECT_EQ(client->device().server_cert_chain->leaf_key, server_key());
  EXPECT_EQ(client->chain_clears(), 0u);
}

TEST_F(HandshakeExchangeTest, FailedFallbackKeepsTheCachedChain) {
  const VerifiedCertChain stale = cached_chain(random_pair().public_key.public_key_bytes());
  client->device().server_cert_chain = stale;
  // The server's chain is signed under another root: the fallback's certificate check fails.
  auto other = oriel_noise::testing::TestPki::generate();
  auto socket = attempt(honest_server(other.chain_bytes_for(server_key())));
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind(), HandshakeError::Kind::Core);
  EXPECT_TRUE(socket.error().message().starts_with("Core handshake error: Server certificate verification failed: "));
  EXPECT_EQ(client->chain_clears(), 0u);
  EXPECT_EQ(client->force_xx_count().load(), 0u);
  EXPECT_EQ(client->device().server_cert_chain, stale);
  EXPECT_EQ(conn.server->disconnect_calls(), 1u);
}

// Answers the client hello with `answer` framed, then waits for the client to go.
// Reads client writes until the client has gone.
Task drain(std::shared_ptr<MemoryServerEnd> end) {
  for (;;) {
    auto got = co_await end->recv();
    if (!got) break;
  }
}

Task run_answer(Bytes answer, std::shared_ptr<MemoryServerEnd> end) {
  (void)co_await end->recv();
  (void)co_await end->send(framed(answer));
  co_await drain(end);
}

ServerScript answer_with(Bytes answer) {
  return [answer](std::shared_ptr<MemoryServerEnd> end) { return run_answer(answer, std::move(end)); };
}

Bytes undecryptable_ik_answer() {
  oriel_proto::HandshakeMessage m;
  auto& hello = m.server_hello.emplace();
  const Key32 e = random_pair().public_key.public_key_bytes();
  hello.ephemeral = Bytes(e.begin(), e.end());
  hello.payload = Bytes(32, 0x5A);
  return oriel_proto::codec::handshake_message_to_vec(m);
}

TEST_F(HandshakeExchangeTest, CryptoFatalIkFailureClearsTheChainAndForcesXxUntilASuccess) {
  client->device().server_cert_chain = cached_chain(server_key());
  auto failed = attempt(answer_with(undecryptable_ik_answer()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Core handshake error: Noise protocol error: AES-GCM decryption failed");
  EXPECT_EQ(client->chain_clears(), 1u);
  EXPECT_FALSE(client->device().server_cert_chain);
  EXPECT_EQ(client->force_xx_count().load(), 1u);
  EXPECT_EQ(conn.server->disconnect_calls(), 1u);

  // The next attempt runs XX even with a valid chain back in place, then resets the counter
  // and stores the chain; with its validity bounds the one after that resumes with IK.
  client->device().server_cert_chain = cached_chain(server_key());
  auto xx = attempt(honest_server(server_chain(kNow - 10, kNow + 10'000)));
  ASSERT_TRUE(xx) << xx.error().message();
  EXPECT_EQ(peer->responder().mode(), Mode::Xx);
  EXPECT_EQ(client->force_xx_count().load(), 0u);
  EXPECT_EQ(client->chain_sets(), 1u);
  auto ik = attempt(honest_server(server_chain()));
  ASSERT_TRUE(ik) << ik.error().message();
  EXPECT_EQ(peer->responder().mode(), Mode::Ik);
}

TEST_F(HandshakeExchangeTest, WhichIkFailuresAreCryptoFatal) {
  using oriel_noise::NoiseError;
  using Crypto = oriel_signal::crypto::CryptoProviderError;
  struct Case {
    oriel_noise::HandshakeError error;
    bool fatal;
  };
  const Case cases[] = {
      {oriel_noise::HandshakeError::incomplete_response(), true},
      {oriel_noise::HandshakeError::cert_verification("x"), true},
      {oriel_noise::HandshakeError::unexpected_length(32, 3, "server ephemeral key"), true},
      {oriel_noise::HandshakeError::invalid_key_length(), true},
      {oriel_noise::HandshakeError::crypto("x"), false},
      {oriel_noise::HandshakeError::noise(NoiseError::decrypt(Crypto::AuthFailed)), true},
      {oriel_noise::HandshakeError::noise(NoiseError::ciphertext_too_short()), true},
      {oriel_noise::HandshakeError::noise(NoiseError::invalid_key_length("k", 32, 1)), true},
      {oriel_noise::HandshakeError::noise(NoiseError::encrypt(Crypto::BackendFailed)), false},
      {oriel_noise::HandshakeError::noise(NoiseError::invalid_pattern_length(1, 2)), false},
      {oriel_noise::HandshakeError::noise(NoiseError::hkdf_expand_failed()), false},
      {oriel_noise::HandshakeError::noise(NoiseError::counter_exhausted()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(HandshakeError::core(c.error).is_crypto_fatal(), c.fatal);
  }
  EXPECT_FALSE(HandshakeError::timeout().is_crypto_fatal());
  EXPECT_FALSE(HandshakeError::transport_error(oriel_core::Error("x")).is_crypto_fatal());

  // A refused IK whose fallback hello is garbage for XX is not crypto-fatal: it fell back.
  client->device().server_cert_chain = cached_chain(server_key());
  oriel_proto::HandshakeMessage m;
  m.server_hello.emplace().static_key = Bytes(48, 1);
  auto failed = attempt(answer_with(oriel_proto::codec::handshake_message_to_vec(m)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(client->chain_clears(), 0u);
}

TEST_F(HandshakeExchangeTest, MisbehavingServers) {
  struct Case {
    const char* name;
    ServerScript script;
    const char* message;
  };
  const Case cases[] = {
      {"closes after the hello",
       [](std::shared_ptr<MemoryServerEnd> end) -> Task {
         (void)co_await end->recv();
         co_await end->close(oriel_core::net::DisconnectReason{oriel_core::net::DisconnectReason::StreamEnded{}});
       },
       "Disconnected during handshake"},
      {"garbage frame", answer_with(Bytes{0xFF, 0xFF, 0xFF, 0x01}),
       "Core handshake error: Server certificate verification failed: Error parsing server hello: Protobuf decoding "
       "error: "},
      {"oversized frame",
       [](std::shared_ptr<MemoryServerEnd> end) -> Task {
         (void)co_await end->recv();
         Bytes part = {0xFF, 0xFF, 0xFF};  // announces 16,777,215 bytes
         part.resize(100'003, 0xAB);
         (void)co_await end->send(std::move(part));
         co_await drain(end);
       },
       "Timed out waiting for handshake response"},
      {"stalls",
       [](std::shared_ptr<MemoryServerEnd> end) -> Task {
         co_await drain(end);
       },
       "Timed out waiting for handshake response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Duration before = rt.elapsed();
    auto failed = attempt(c.script);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(c.message)) << failed.error().message();
    EXPECT_EQ(conn.server->disconnect_calls(), 1u);
    if (failed.error().kind() == HandshakeError::Kind::Timeout) { EXPECT_EQ(rt.elapsed().saturating_sub(before), kFrameWaitLimit); }
    EXPECT_EQ(client->force_xx_count().load(), 0u);
    EXPECT_EQ(client->chain_clears(), 0u);
    EXPECT_EQ(rt.live_tasks(), 0u);  // no socket, and the server script ended with the connection
  }
}

TEST_F(HandshakeExchangeTest, IkTimeoutClearsNothing) {
  client->device().server_cert_chain = cached_chain(server_key());
  auto failed = attempt([](std::shared_ptr<MemoryServerEnd> end) -> Task {
    co_await drain(end);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HandshakeError::Kind::Timeout);
  EXPECT_EQ(client->chain_clears(), 0u);
  EXPECT_EQ(client->force_xx_count().load(), 0u);
}

Task HandshakeExchangeTest::run_split(HandshakeExchangeTest* t, std::shared_ptr<MemoryServerEnd> end) {
  t->peer = std::make_shared<NoiseServerPeer>(end, t->responder(t->server_chain()));
  auto hello = co_await t->peer->read_hello();
  Bytes answer = framed(*t->peer->responder().respond(*hello));
  oriel_core::runtime_impl::DefaultRuntime rt;
  const std::size_t third = answer.size() / 3;
  for (std::size_t i = 0; i < 3; ++i) {
    co_await rt.sleep(Duration::from_secs(15));  // under the limit each time, over it in total
    auto from = answer.begin() + static_cast<std::ptrdiff_t>(i * third);
    auto to = i == 2 ? answer.end() : from + static_cast<std::ptrdiff_t>(third);
    (void)co_await end->send(Bytes(from, to));
  }
  auto finish = co_await t->peer->read_frame();
  t->server_result = t->peer->responder().read_client_finish(*finish);
}

TEST_F(HandshakeExchangeTest, HelloSplitOverThreeEventsWithTheTimerRestartedEachTime) {
  auto split_server = [this](std::shared_ptr<MemoryServerEnd> end) { return run_split(this, std::move(end)); };
  auto socket = attempt(split_server);
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_TRUE(server_result && *server_result);
  EXPECT_EQ(rt.elapsed(), Duration::from_secs(45));
}

TEST_F(HandshakeExchangeTest, EdgeRoutingPreIntroGoesOnlyBeforeTheFirstFrame) {
  client->device().edge_routing_info = Bytes{0xAA, 0xBB, 0xCC};
  auto socket = attempt(honest_server(server_chain()));
  ASSERT_TRUE(socket) << socket.error().message();
  ASSERT_TRUE(server_result && *server_result) << server_result->error();  // the finish parsed as a bare frame
  EXPECT_EQ(peer->routing_info(), (Bytes{0xAA, 0xBB, 0xCC}));
}

TEST_F(HandshakeExchangeTest, FailedFirstWriteIsATransportError) {
  auto failed = attempt([](std::shared_ptr<MemoryServerEnd> end) -> Task {
    co_await end->close(oriel_core::net::DisconnectReason{});
  });
  ASSERT_FALSE(failed);
  // Whichever the client meets first: the closed socket on its write.
  EXPECT_EQ(failed.error().message(), "Transport error: Socket is closed");
}

}  // namespace
}  // namespace oriel::handshake::handshake_exchange_test
