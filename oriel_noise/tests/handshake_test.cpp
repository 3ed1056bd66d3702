#include <gtest/gtest.h>

#include "oriel_core/time.hpp"
#include "oriel_noise/edge_routing.hpp"
#include "oriel_noise/handshake.hpp"
#include "oriel_noise/test_seams.hpp"
#include "oriel_noise/testing/responder.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_proto/codec/handshake.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_noise {
namespace {

using testing::NoiseResponder;
using testing::ScopedTrustedRoot;
using testing::TestPki;

const Bytes kPrologue(edge_routing::kPrologue, edge_routing::kPrologue + 4);
const Bytes kLoginPayload = {0x08, 0x01, 0x12, 0x03, 'a', 'b', 'c'};

KeyPair random_pair() {
  oriel_signal::crypto::OsRandom random;
  return KeyPair::generate(random);
}

// Both ends derived the same keys: each direction decrypts what the other encrypted.
void expect_same_keys(const TransportCiphers& client, const TransportCiphers& server) {
  const Bytes msg = {1, 2, 3, 4};
  for (auto [from, to] : {std::pair{&client.write, &server.read}, std::pair{&server.write, &client.read}}) {
    Bytes ct = *from->encrypt_with_counter(0, msg);
    oriel_signal::crypto::VectorGcmBuffer view(ct);
    ASSERT_TRUE(to->decrypt_in_place(0, view));
    EXPECT_EQ(ct, msg);
  }
}

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() : pki(TestPki::generate()), root(pki.root.public_key.public_key_bytes()) {}
  ~HandshakeTest() override { test_seams::clear_ephemerals_for_testing(); }

  NoiseResponder responder(const KeyPair& server_static) {
    return NoiseResponder(server_static, pki.chain_bytes_for(server_static.public_key.public_key_bytes()), kPrologue);
  }

  TestPki pki;
  ScopedTrustedRoot root;
  KeyPair client_static = random_pair();
  KeyPair server_static = random_pair();
};

TEST_F(HandshakeTest, XxCompletesAgainstTheResponder) {
  auto server = responder(server_static);
  auto xx = *XxHandshakeState::create(client_static, kLoginPayload, kPrologue);
  auto hello = *xx.build_client_hello();
  ASSERT_EQ(hello.size(), 36u);
  EXPECT_EQ((Bytes(hello.begin(), hello.begin() + 4)), (Bytes{0x12, 0x22, 0x0A, 0x20}));

  auto server_hello = server.respond(hello);
  ASSERT_TRUE(server_hello) << server_hello.error();
  auto finish = xx.read_server_hello_and_build_client_finish(*server_hello);
  ASSERT_TRUE(finish) << finish.error().message();
  ASSERT_TRUE(server.read_client_finish(*finish));
  EXPECT_EQ(server.client_payload(), kLoginPayload);
  EXPECT_EQ(server.client_static(), client_static.public_key.public_key_bytes());
  EXPECT_EQ(xx.noise_state().hash(), server.noise_state().hash());

  auto outcome = std::move(xx).finish();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->verified_chain.leaf_key, server_static.public_key.public_key_bytes());
  EXPECT_EQ(outcome->verified_chain.intermediate_key, pki.intermediate.public_key.public_key_bytes());
  TransportCiphers client{std::move(outcome->write), std::move(outcome->read)};
  expect_same_keys(client, *server.split());
}

TEST_F(HandshakeTest, IkCompletesWithTheCachedStaticKey) {
  auto server = responder(server_static);
  auto ik = *IkHandshakeState::create(client_static, server_static.public_key.public_key_bytes(), kLoginPayload,
                                      kPrologue);
  auto hello = *ik.build_client_hello();
  auto decoded = *oriel_proto::codec::handshake_message_decode(hello);
  EXPECT_EQ(decoded.client_hello->ephemeral->size(), 32u);
  EXPECT_EQ(decoded.client_hello->static_key->size(), 48u);
  EXPECT_EQ(decoded.client_hello->payload->size(), kLoginPayload.size() + 16);

  auto server_hello = *server.respond(hello);
  EXPECT_EQ(server.mode(), NoiseResponder::Mode::Ik);
  EXPECT_EQ(server.client_payload(), kLoginPayload);
  auto outcome = std::move(ik).read_server_hello(server_hello);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(std::holds_alternative<TransportCiphers>(*outcome));
  expect_same_keys(std::get<TransportCiphers>(*outcome), *server.split());
}

TEST_F(HandshakeTest, IkWithAStaleKeyFallsBackAndReusesTheEphemeral) {
  auto server = responder(server_static);
  const KeyPair stale = random_pair();
  auto ik = *IkHandshakeState::create(client_static, stale.public_key.public_key_bytes(), kLoginPayload, kPrologue);
  const Key32 ik_ephemeral = ik.ephemeral().public_key.public_key_bytes();
  auto server_hello = *server.respond(*ik.build_client_hello());
  EXPECT_EQ(server.mode(), NoiseResponder::Mode::XxFallback);

  auto outcome = std::move(ik).read_server_hello(server_hello);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<IkFallbackInputs>>(*outcome));
  auto inputs = std::move(*std::get<std::unique_ptr<IkFallbackInputs>>(*outcome));
  EXPECT_EQ(inputs.ephemeral.public_key.public_key_bytes(), ik_ephemeral);
  EXPECT_EQ(inputs.server_hello, server_hello);

  auto fallback = *XxFallbackHandshakeState::from_ik_failure(std::move(inputs), kPrologue);
  auto finish = fallback.build_client_finish();
  ASSERT_TRUE(finish) << finish.error().message();
  ASSERT_TRUE(server.read_client_finish(*finish));
  EXPECT_EQ(server.client_payload(), kLoginPayload);
  auto done = std::move(fallback).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->verified_chain.leaf_key, server_static.public_key.public_key_bytes());
  TransportCiphers client{std::move(done->write), std::move(done->read)};
  expect_same_keys(client, *server.split());
}

TEST_F(HandshakeTest, FixedKeysReplayTheSameTranscript) {
  const KeyPair client_e = random_pair();
  const KeyPair server_e = random_pair();
  const Bytes chain = pki.chain_bytes_for(server_static.public_key.public_key_bytes());
  auto run = [&] {
    test_seams::push_ephemeral_for_testing(client_e);
    NoiseResponder server(server_static, chain, kPrologue, server_e);
    auto xx = *XxHandshakeState::create(client_static, kLoginPayload, kPrologue);
    Bytes transcript = *xx.build_client_hello();
    Bytes server_hello = *server.respond(transcript);
    Bytes finish = *xx.read_server_hello_and_build_client_finish(server_hello);
    transcript.insert(transcript.end(), server_hello.begin(), server_hello.end());
    transcript.insert(transcript.end(), finish.begin(), finish.end());
    return std::tuple{transcript, xx.noise_state().hash(), xx.noise_state().chaining_key()};
  };
  EXPECT_EQ(run(), run());
}

TEST_F(HandshakeTest, ServerHelloErrors) {
  auto xx = *XxHandshakeState::create(client_static, kLoginPayload, kPrologue);
  oriel_proto::HandshakeMessage no_static;
  no_static.server_hello.emplace().ephemeral = Bytes(32, 9);
  no_static.server_hello->payload = Bytes(20, 1);
  auto r = xx.read_server_hello_and_build_client_finish(oriel_proto::encode(no_static));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HandshakeError::Kind::CertVerification);
  EXPECT_EQ(r.error().message(),
            "Server certificate verification failed: Error parsing server hello: Handshake response is missing "
            "required parts");

  oriel_proto::HandshakeMessage short_ephemeral;
  short_ephemeral.server_hello.emplace().ephemeral = Bytes(31, 9);
  auto body = HandshakeUtils::parse_server_hello_body(oriel_proto::encode(short_ephemeral));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Unexpected data length: expected 32, got 31 for server ephemeral key");
  auto garbage = HandshakeUtils::parse_server_hello_body(Bytes{0xFF});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), HandshakeError::Kind::ProtobufDecode);

  auto early = std::move(xx).finish();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), HandshakeError::Kind::IncompleteResponse);

  auto ik = *IkHandshakeState::create(client_static, server_static.public_key.public_key_bytes(), kLoginPayload,
                                      kPrologue);
  (void)ik.build_client_hello();
  oriel_proto::HandshakeMessage no_payload;
  no_payload.server_hello.emplace().ephemeral = Bytes(32, 9);
  auto ik_r = std::move(ik).read_server_hello(oriel_proto::encode(no_payload));
  ASSERT_FALSE(ik_r);
  EXPECT_EQ(ik_r.error().message(), "Handshake response is missing required parts");
}

TEST_F(HandshakeTest, WrongStaticKeyInTheChainFails) {
  // The chain names another leaf key than the static key the server proves.
  const KeyPair other = random_pair();
  NoiseResponder server(server_static, pki.chain_bytes_for(other.public_key.public_key_bytes()), kPrologue);
  auto xx = *XxHandshakeState::create(client_static, kLoginPayload, kPrologue);
  auto r = xx.read_server_hello_and_build_client_finish(*server.respond(*xx.build_client_hello()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Server certificate verification failed: Error verifying server cert: Server certificate verification "
            "failed: Cert key does not match decrypted static key");
}

// A chain received in a full handshake is held to its validity period.
TEST_F(HandshakeTest, ChainOutsideItsValidityFails) {
  struct FixedClock final : oriel_core::time::TimeProvider {
    std::int64_t now_millis() const override { return 1'000'000'000'000; }
  } clock;
  oriel_core::time::ScopedClockOverride at(&clock, nullptr);
  const std::uint64_t now = 1'000'000'000;
  struct Case {
    std::uint64_t not_before, not_after;
    bool ok;
  } cases[] = {{0, 0, true}, {now - 10, now + 10, true}, {now + 1, 0, false}, {0, now, false}, {0, now - 1, false}};
  for (const auto& c : cases) {
    auto details = pki.leaf_details(server_static.public_key.public_key_bytes());
    details.not_before = c.not_before;
    details.not_after = c.not_after;
    oriel_proto::CertChain chain;
    chain.intermediate = testing::make_certificate(pki.intermediate_details(), pki.root.private_key);
    chain.leaf = testing::make_certificate(details, pki.intermediate.private_key);
    NoiseResponder server(server_static, oriel_proto::encode(chain), kPrologue);
    auto xx = *XxHandshakeState::create(client_static, kLoginPayload, kPrologue);
    auto r = xx.read_server_hello_and_build_client_finish(*server.respond(*xx.build_client_hello()));
    EXPECT_EQ(r.has_value(), c.ok) << c.not_before << " " << c.not_after;
    if (!r) {
      EXPECT_EQ(r.error().kind(), HandshakeError::Kind::CertVerification);
    }
  }
}

}  // namespace
}  // namespace oriel_noise
