#include <gtest/gtest.h>

#include <cstring>

#include "oriel_noise/edge_routing.hpp"
#include "oriel_noise/handshake.hpp"
#include "oriel_noise/noise_state.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_noise::noise_state_test {
namespace {

namespace crypto = oriel_signal::crypto;

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
const ByteView kPrologue(edge_routing::kPrologue, 4);

NoiseState mixed_state() {
  auto s = *NoiseState::create(text(kXxProtocolName), kPrologue);
  Key32 secret{};
  secret.fill(0x5A);
  EXPECT_TRUE(s.mix_key(secret));
  return s;
}

TEST(NoiseState, Initialisation) {
  auto s = *NoiseState::create(text(kXxProtocolName), kPrologue);
  Key32 padded{};
  std::memcpy(padded.data(), kXxProtocolName.data(), kXxProtocolName.size());
  EXPECT_EQ(s.chaining_key(), padded);
  EXPECT_EQ(s.key(), padded);
  EXPECT_EQ(s.counter(), 0u);
  Bytes joined(padded.begin(), padded.end());
  joined.insert(joined.end(), kPrologue.begin(), kPrologue.end());
  EXPECT_EQ(s.hash(), crypto::sha256(joined));

  auto fallback = *NoiseState::create(text(kXxFallbackProtocolName), kPrologue);
  EXPECT_EQ(fallback.chaining_key(), crypto::sha256(text(kXxFallbackProtocolName)));
}

TEST(NoiseState, Nonce) {
  EXPECT_EQ(make_nonce(1), (Nonce12{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(make_nonce(0xFFFFFFFE), (Nonce12{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(NoiseState, EncryptDecryptKeepsHashesEqual) {
  auto a = mixed_state();
  auto b = mixed_state();
  const Bytes plaintext = {1, 2, 3};
  auto ct = a.encrypt(plaintext);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 3u + 16);
  auto pt = b.decrypt(*ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, plaintext);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.counter(), 1u);
  EXPECT_EQ(b.counter(), 1u);
  EXPECT_EQ(a.encrypt({})->size(), 16u);
}

TEST(NoiseState, FailedDecryptConsumesTheCounterOnly) {
  auto a = mixed_state();
  auto b = mixed_state();
  auto ct = *a.encrypt(Bytes{9, 9});
  ct[0] ^= 1;
  const auto hash = b.hash();
  auto r = b.decrypt(ct);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NoiseError::Kind::Decrypt);
  EXPECT_EQ(r.error().message(), "AES-GCM decryption failed");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(b.hash(), hash);
  EXPECT_EQ(b.counter(), 1u);
  EXPECT_FALSE(b.decrypt(Bytes(10, 0)));  // shorter than a tag
}

TEST(NoiseState, CounterExhaustion) {
  auto s = mixed_state();
  s.set_counter_for_testing(0xFFFFFFFE);
  ASSERT_TRUE(s.encrypt(Bytes{1}));
  const auto hash = s.hash();
  auto r = s.encrypt(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "counter exhausted: nonce would be reused after 2^32 messages");
  EXPECT_EQ(s.hash(), hash);
  EXPECT_EQ(s.counter(), 0xFFFFFFFFu);
  Key32 secret{};
  ASSERT_TRUE(s.mix_key(secret));
  EXPECT_EQ(s.counter(), 0u);
}

TEST(NoiseState, SplitGivesMatchingDirections) {
  auto a = mixed_state();
  auto b = mixed_state();
  auto [a_first, a_second] = *a.split();
  auto [b_first, b_second] = *b.split();
  const Bytes msg = {4, 5, 6};
  auto ct = *a_first.encrypt_with_counter(7, msg);
  Bytes buffer = ct;
  crypto::VectorGcmBuffer view(buffer);
  ASSERT_TRUE(b_first.decrypt_in_place(7, view));
  EXPECT_EQ(buffer, msg);
  // The other direction uses another key; a wrong counter fails too.
  Bytes wrong = ct;
  crypto::VectorGcmBuffer wrong_view(wrong);
  EXPECT_FALSE(b_second.decrypt_in_place(7, wrong_view));
  Bytes wrong_counter = ct;
  crypto::VectorGcmBuffer wc_view(wrong_counter);
  EXPECT_FALSE(b_first.decrypt_in_place(8, wc_view));
}

TEST(NoiseError, Texts) {
  EXPECT_EQ(NoiseError::invalid_pattern_length(3, 2).message(), "invalid pattern length: expected 3, got 2");
  EXPECT_EQ(NoiseError::invalid_key_length("ephemeral", 32, 31).message(),
            "invalid key length for ephemeral: expected 32, got 31");
  EXPECT_EQ(NoiseError::ciphertext_too_short().message(), "ciphertext too short to contain authentication tag");
  EXPECT_EQ(NoiseError::hkdf_expand_failed().message(), "HKDF expansion failed");
  EXPECT_EQ(NoiseError::encrypt(crypto::CryptoProviderError::BadInput).message(), "AES-GCM encryption failed");
}

}  // namespace
}  // namespace oriel_noise::noise_state_test
