// The double ratchet's key schedule: chain steps, message-key expansion, stored keys and
// the DH step.

#include "oriel_signal/protocol/ratchet/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <limits>

#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_signal::protocol::ratchet::keys {
namespace {

// HKDF-SHA256 with the default (zero) salt through OpenSSL's own KDF, as an independent
// reference for the expansion.
std::array<std::uint8_t, 80> reference_message_keys(const crypto::Key32& seed) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The OpenSSL parameter takes a non-const char pointer, hence an array and not a literal. The
  // length 0 passed with it tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  // The label goes in as sizeof(info) - 1, that is 18 bytes without the terminating zero. Counting
  // the zero would change the whole output.
  char info[] = "WhisperMessageKeys";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(seed.data()),
                                        seed.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1),
      OSSL_PARAM_construct_end()};
  // The 80 bytes cover a 32-byte cipher key, a 32-byte MAC key and a 16-byte IV, in that order.
  std::array<std::uint8_t, 80> out{};
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

crypto::Key32 filled(std::uint8_t b) {
  crypto::Key32 k;
  k.fill(b);
  return k;
}

TEST(RatchetKeysTest, ChainStepCountersAndOverflow) {
  struct Case {
    std::uint32_t index;
  };
  // 4294967294 is the last index that can still step, since its successor is the largest 32-bit
  // value.
  for (std::uint32_t index : {0u, 1u, 4294967294u}) {
    SCOPED_TRACE(index);
    const ChainKey chain{filled(0x11), index};
    auto step = chain.step_with_message_keys();
    ASSERT_TRUE(step.has_value());
    // The message keys take the counter of the chain before the step, and the returned chain is
    // one further on. Starting at index 1, the message has counter 1 and the next chain index 2.
    EXPECT_EQ(step->first.generate_keys().counter, index);
    EXPECT_EQ(step->second.index, index + 1);
    EXPECT_EQ(chain.index, index);  // the step does not change the key it ran on
  }
  // At the maximum index the step fails instead of wrapping to 0, which would give later messages
  // counters that were already used.
  const ChainKey last{filled(0x11), std::numeric_limits<std::uint32_t>::max()};
  auto overflow = last.step_with_message_keys();
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), SignalProtocolError::Kind::InvalidState);
  EXPECT_EQ(overflow.error().operation(), "step_with_message_keys");
  EXPECT_EQ(overflow.error().text(), "chain key index overflow (u32::MAX)");
}

// Two chains with the same key but indices 0 and 900 must give the same seed and the same next
// key, as the index is a counter and no input to the derivation.
TEST(RatchetKeysTest, SeedAndNextKeyDifferAndDoNotDependOnIndex) {
  auto a = ChainKey{filled(0x22), 0}.step_with_message_keys();
  auto b = ChainKey{filled(0x22), 900}.step_with_message_keys();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->second.key, b->second.key);
  const auto seed_a = a->first.into_pb();
  const auto seed_b = b->first.into_pb();
  ASSERT_TRUE(seed_a.seed && seed_b.seed);
  EXPECT_TRUE(std::equal(seed_a.seed->begin(), seed_a.seed->end(), seed_b.seed->begin()));
  // The message seed must differ from the next chain key; were they equal, whoever held one
  // message's seed could derive the later ones.
  EXPECT_FALSE(std::equal(seed_a.seed->begin(), seed_a.seed->end(), a->second.key.begin()));
  // Chain keys are HMAC(key, 0x02): two steps from one key differ from one step.
  auto c = a->second.step_with_message_keys();
  EXPECT_NE(c->second.key, a->second.key);
}

TEST(RatchetKeysTest, MessageKeysMatchReferenceHkdf) {
  const crypto::Key32 seed = filled(0x5C);
  const auto reference = reference_message_keys(seed);
  // The reference function gets the seed alone, so the match also shows that counter 41 is carried
  // along without entering the expansion.
  const MessageKeys keys = MessageKeys::derive_keys(seed, 41);
  EXPECT_TRUE(std::equal(keys.cipher_key.begin(), keys.cipher_key.end(), reference.begin()));
  // Offsets 32 and 64 are where the MAC key and the IV start in the 80-byte output.
  EXPECT_TRUE(std::equal(keys.mac_key.begin(), keys.mac_key.end(), reference.begin() + 32));
  EXPECT_TRUE(std::equal(keys.iv.begin(), keys.iv.end(), reference.begin() + 64));
  EXPECT_EQ(keys.counter, 41u);
}

TEST(RatchetKeysTest, StoredFormRoundTripsAndMalformedPartsBecomeZeros) {
  const MessageKeyGenerator seed_form(MessageKeyGenerator::Seed{filled(0x09), 17});
  const MessageKeys direct = seed_form.generate_keys();
  // The stored form holds the expanded keys together with the seed they came from.
  const StoredMessageKey stored = seed_form.into_pb();
  EXPECT_EQ(stored.index, 17u);
  ASSERT_TRUE(stored.cipher_key && stored.mac_key && stored.iv && stored.seed);
  EXPECT_EQ(stored.cipher_key->size(), 32u);
  EXPECT_EQ(stored.iv->size(), 16u);
  // Rebuilding from the stored form must give the same keys and counter as expanding the seed
  // directly.
  const MessageKeys again = MessageKeyGenerator(stored).generate_keys();
  EXPECT_EQ(again.cipher_key, direct.cipher_key);
  EXPECT_EQ(again.mac_key, direct.mac_key);
  EXPECT_EQ(again.iv, direct.iv);
  EXPECT_EQ(again.counter, 17u);

  // Damages some fields and leaves the seed in place. The cipher key with 31 bytes and the absent
  // IV come back as zeros and are not derived again from the seed; the absent index becomes 0. The
  // MAC key is untouched, so each part is read on its own.
  StoredMessageKey malformed = stored;
  malformed.cipher_key = oriel_proto::SharedBytes(std::vector<std::uint8_t>(31, 1));
  malformed.iv.reset();
  malformed.index.reset();
  const MessageKeys zeros = MessageKeyGenerator(malformed).generate_keys();
  EXPECT_EQ(zeros.cipher_key, crypto::Key32{});
  EXPECT_EQ(zeros.iv, crypto::Iv16{});
  EXPECT_EQ(zeros.mac_key, direct.mac_key);
  EXPECT_EQ(zeros.counter, 0u);
}

// Each side combines its own private key with the other's public key, and X25519 gives both the
// same shared secret. With equal root keys the new root and chain keys therefore agree, and the
// new chain starts at index 0.
TEST(RatchetKeysTest, BothSidesOfADhStepDeriveTheSameChain) {
  crypto::OsRandom random;
  const KeyPair alice = KeyPair::generate(random);
  const KeyPair bob = KeyPair::generate(random);
  const RootKey root{filled(0x77)};
  auto a = root.create_chain(bob.public_key, alice.private_key);
  auto b = root.create_chain(alice.public_key, bob.private_key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first.key, b->first.key);
  EXPECT_EQ(a->second.key, b->second.key);
  EXPECT_EQ(a->second.index, 0u);
  EXPECT_NE(a->first.key, root.key);
  // The key pairs are the same as before, so the different result comes from the root key alone,
  // which must be mixed into the derivation.
  auto other_root = RootKey{filled(0x78)}.create_chain(bob.public_key, alice.private_key);
  EXPECT_NE(other_root->first.key, a->first.key);
}

}  // namespace
}  // namespace oriel_signal::protocol::ratchet::keys
