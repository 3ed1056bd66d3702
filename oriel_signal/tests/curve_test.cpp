// Curve25519 keys: parsing, X25519 against RFC 7748, and XEd25519 signatures checked for
// self-consistency over many keys, against libsodium's own Ed25519 keys and verifier, and
// for every rejection rule.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <thread>

#include "hex.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_signal {
namespace {

using crypto::Key32;
using testing::array_from_hex;
using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

// A reproducible random source for tests.
class SeededRandom final : public RandomSource {
 public:
  // Only the low 16 bits of the seed are kept: seed 200 sets byte 0 to 0xC8 and byte 1 to 0. Tests
  // that need separate streams must use seeds that differ in those bits.
  explicit SeededRandom(std::uint64_t seed) { seed_[0] = static_cast<std::uint8_t>(seed); seed_[1] = static_cast<std::uint8_t>(seed >> 8); }
  void fill_bytes(crypto::MutableByteView out) override {
    // An empty request returns before the counter moves, so drawing a zero-length message does not
    // shift the random bytes that later calls receive.
    if (out.empty()) return;
    // The deterministic generator returns the same bytes for the same seed, so without a new
    // counter value each call would repeat the same stream, and two generated keys would be equal.
    // The first request uses counter 1.
    ++counter_;
    // The counter fills bytes 8 to 15, clear of the two seed bytes at the front. It is copied in
    // host byte order.
    std::memcpy(seed_.data() + 8, &counter_, sizeof counter_);
    randombytes_buf_deterministic(out.data(), out.size(), seed_.data());
  }

 private:
  std::array<std::uint8_t, randombytes_SEEDBYTES> seed_{};
  std::uint64_t counter_ = 0;
};

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // Scalar and u go in exactly as listed, so the function itself must clamp and mask. The first
    // scalar starts with 0xa5, which clamps to 0xa0, and the second u ends in 0x93, whose top bit
    // has to be ignored.
    auto r = crypto::provider().x25519_agreement(array_from_hex<32>(c.scalar), array_from_hex<32>(c.u));
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), c.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  // This scalar is not clamped: its first byte 0x77 becomes 0x70 and its last byte 0x2a becomes
  // 0x6a. The public key below comes out the same either way, because X25519 clamps as well.
  const auto alice = PrivateKey::deserialize(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = PrivateKey::deserialize(from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key().public_key_bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key().public_key_bytes()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = alice->calculate_agreement(bob->public_key());
  auto ba = bob->calculate_agreement(alice->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side multiplies the other's public point by its own scalar, and the order of the two
  // multiplications does not change the result.
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, UnclampedKeyAgreesWithClampedAndZeroResultIsReturned) {
  Key32 raw;
  raw.fill(0xFF);
  Key32 clamped = raw;
  // Clamping clears the low three bits, which makes the scalar a multiple of 8. The next line
  // clears bit 255 and sets bit 254, so the 0xFF bytes at the two ends become 0xF8 and 0x7F.
  clamped[0] &= 0xF8;
  clamped[31] = (clamped[31] & 0x3F) | 0x40;
  const Key32 peer = array_from_hex<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // Equal results mean that the agreement clamps its scalar itself, so a caller holding raw bytes
  // gets the same secret as one that clamped first.
  EXPECT_EQ(crypto::x25519_agreement(raw, peer), crypto::x25519_agreement(clamped, peer));

  // u = 0 is a small-order point: the shared secret is all zeros and still no error.
  auto zero = crypto::provider().x25519_agreement(raw, Key32{});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, Key32{});
}

TEST(CurveKeys, PublicKeyParsing) {
  SeededRandom rng(1);
  const KeyPair kp = KeyPair::generate(rng);
  const auto ser = kp.public_key.serialize();
  // The serialized form is one type byte, 5, followed by the 32 key bytes.
  ASSERT_EQ(ser.size(), 33u);
  EXPECT_EQ(ser[0], 5);
  Bytes longer(ser.begin(), ser.end());
  // Bytes after the 33rd are ignored by deserialize: this 34-byte input has to give the same key
  // as the exact form.
  longer.push_back(0x99);
  for (const Bytes& ok : {Bytes(ser.begin(), ser.end()), longer}) {
    auto k = PublicKey::deserialize(ok);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, kp.public_key);
  }

  Bytes bad_type(ser.begin(), ser.end());
  bad_type[0] = 0x07;
  Bytes ff_type(ser.begin(), ser.end());
  ff_type[0] = 0xFF;
  // Dropping the last byte leaves the type byte and 31 key bytes. The error reports 32, since its
  // length counts the whole input, type byte included; for the same reason the lone byte 5 is
  // reported as length 1.
  const Bytes short_key(ser.begin(), ser.begin() + 32);
  struct Case {
    Bytes input;
    const char* message;
  } cases[] = {{{}, "no key type identifier"},
               {bad_type, "bad key type <0x07>"},
               {ff_type, "bad key type <0xff>"},
               {short_key, "bad key length <32> for key with type <Djb>"},
               {{5}, "bad key length <1> for key with type <Djb>"}};
  for (const auto& c : cases) {
    auto k = PublicKey::deserialize(c.input);
    ASSERT_FALSE(k) << c.message;
    EXPECT_EQ(k.error().message(), c.message);
  }
  // from_key_bytes takes the bare key without a type byte and wants exactly 32 bytes. Unlike
  // deserialize it does not tolerate a longer input, so 33 is refused too.
  for (std::size_t len : {0u, 31u, 33u}) {
    auto k = PublicKey::from_key_bytes(Bytes(len, 1));
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), CurveError::bad_key_length(KeyType::Djb, len));
  }
}

TEST(CurveKeys, PublicKeyEqualityIsOnAllBytes) {
  Key32 a{};
  // The two keys differ only in their last byte, so a comparison that stopped early or looked at a
  // prefix would wrongly call them equal.
  a[31] = 0x01;
  Key32 b{};
  EXPECT_EQ(PublicKey(a), PublicKey(a));
  EXPECT_FALSE(PublicKey(a) == PublicKey(b));
}

TEST(CurveKeys, PrivateKeyLengthsAndClamping) {
  for (std::size_t len : {0u, 31u, 33u}) {
    auto k = PrivateKey::deserialize(Bytes(len, 1));
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), CurveError::bad_key_length(KeyType::Djb, len));
  }
  // An input of 0xFF bytes makes the clamped bits visible: serialize returns the adjusted scalar
  // and not the input, with 0xF8 first, 0x7F last and the bytes between untouched.
  auto k = PrivateKey::deserialize(Bytes(32, 0xFF));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->serialize()[0], 0xF8);
  EXPECT_EQ(k->serialize()[31], 0x7F);
  EXPECT_EQ(k->serialize()[15], 0xFF);
}

TEST(CurveKeys, AgreementFailureCarriesProviderError) {
  const CurveError e = CurveError::agreement_failed(CryptoProviderError::BackendFailed);
  EXPECT_EQ(e.message(), "the active crypto provider failed the key agreement");
  // The message text stays generic, and the provider's own error is reached through source().
  // Errors that did not come from a provider have an empty source.
  EXPECT_EQ(e.source(), CryptoProviderError::BackendFailed);
  EXPECT_FALSE(CurveError::no_key_type_identifier().source());
}

// ---- XEd25519 ----

TEST(XEd25519, SignVerifyOverManyKeysAndTamperedBitsFail) {
  SeededRandom rng(7);
  for (int i = 0; i < 150; ++i) {
    const KeyPair kp = KeyPair::generate(rng);
    // Message lengths run from 0 to 69, and the empty message comes up at i = 0, 70 and 140.
    Bytes msg(static_cast<std::size_t>(i % 70), 0);
    rng.fill_bytes(msg);
    const Signature sig = kp.private_key.calculate_signature(msg, rng);
    ASSERT_TRUE(kp.public_key.verify_signature(msg, sig)) << "key " << i;

    // One flipped bit anywhere in R or the low bits of s fails, as does a changed message.
    Signature bad = sig;
    // The index stays below 504, so the flip lands in bytes 0 to 62. Byte 63 holds the sign bit
    // and the top of s, which RejectionRules covers. As 37 and 504 share no factor, the 150 rounds
    // flip 150 different bits; i = 14 gives 518 % 504 = 14, which is bit 6 of byte 1.
    const std::size_t bit = static_cast<std::size_t>(i * 37) % (63 * 8);
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(kp.public_key.verify_signature(msg, bad)) << "key " << i << " bit " << bit;
    Bytes other = msg;
    // Appending a byte changes the message even when it is empty, where there would be no byte to
    // flip.
    other.push_back(0);
    EXPECT_FALSE(kp.public_key.verify_signature(other, sig));
    // Another key's public key does not verify it.
    const KeyPair stranger = KeyPair::generate(rng);
    EXPECT_FALSE(stranger.public_key.verify_signature(msg, sig));
  }
}

TEST(XEd25519, AgreesWithLibsodiumEd25519Keys) {
  // A libsodium Ed25519 key pair and its X25519 form share the clamped scalar: our Edwards
  // form must be libsodium's public key, and our signatures verify there too.
  for (int i = 0; i < 40; ++i) {
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // The rest of the seed is zero, so the loop index alone makes the 40 key pairs differ, and a
    // failure can be repeated.
    std::uint8_t seed[crypto_sign_SEEDBYTES] = {static_cast<std::uint8_t>(i), 42};
    crypto_sign_seed_keypair(pk, sk, seed);
    Key32 x_priv, x_pub;
    crypto_sign_ed25519_sk_to_curve25519(x_priv.data(), sk);
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(x_pub.data(), pk), 0);

    const PrivateKey key(x_priv);
    EXPECT_EQ(key.public_key(), PublicKey(x_pub));
    const EdwardsCacheData& ed = key.get_edwards_cache();
    // The cached Edwards key keeps its sign bit in the top bit of the last byte, so it has to
    // match libsodium's key in full and not just in y.
    EXPECT_EQ(to_hex(ed.public_key), to_hex(std::span<const std::uint8_t>(pk, 32)));
    // sign_bit is stored in place, as 0 or 0x80. Code that needs 0 or 1 shifts it right by 7.
    EXPECT_EQ(ed.sign_bit, pk[31] & 0x80);

    // A Montgomery u fixes y but not the sign of x, so the map needs the sign as a second
    // argument, here 0 or 1 taken from libsodium's key.
    const auto mapped = curve25519::montgomery_to_edwards(x_pub, pk[31] >> 7);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(to_hex(mapped->compressed), to_hex(std::span<const std::uint8_t>(pk, 32)));

    SeededRandom rng(100 + i);
    const Bytes msg = bytes_of("interoperable message");
    Signature sig = key.calculate_signature(msg, rng);
    // The signer puts the sign of its Edwards key into the top bit of the last signature byte. A
    // verifier that holds only the Montgomery key reads it there to pick the right point.
    EXPECT_EQ(sig[63] & 0x80, pk[31] & 0x80);
    // Plain Ed25519 expects s alone in the last 32 bytes, so the sign bit must be cleared before
    // libsodium sees the signature; with it set, s would be out of range.
    sig[63] &= 0x7F;
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk), 0);
  }
}

TEST(XEd25519, MultipartEqualsJoinedMessage) {
  SeededRandom rng(3);
  const KeyPair kp = KeyPair::generate(rng);
  const Bytes ab = bytes_of("ab"), c = bytes_of("c"), abc = bytes_of("abc");
  const ByteView parts[] = {ab, c};
  const Signature split = kp.private_key.calculate_signature_for_multipart_message(parts, rng);
  // A signature over the parts "ab" and "c" verifies for "abc", so the signer must feed the parts
  // to the hash back to back, with no lengths or separators between them.
  EXPECT_TRUE(kp.public_key.verify_signature(abc, split));
  const Signature whole = kp.private_key.calculate_signature(abc, rng);
  PreparedVerifyingKey prepared(kp.public_key);
  EXPECT_TRUE(prepared.verify(parts, whole));
  const Bytes a = bytes_of("a"), b = bytes_of("b");
  const ByteView three[] = {a, b, c};
  // The verifier may cut the message differently from the signer: this signature was made over two
  // parts and is checked over three.
  EXPECT_TRUE(prepared.verify(three, split));
}

TEST(XEd25519, FreshNonceEverySignature) {
  SeededRandom rng(4);
  const KeyPair kp = KeyPair::generate(rng);
  const Bytes msg = bytes_of("same message");
  const Signature a = kp.private_key.calculate_signature(msg, rng);
  const Signature b = kp.private_key.calculate_signature(msg, rng);
  // The signer mixes fresh bytes from rng into its nonce, so signing the same message twice must
  // give different signatures. This relies on SeededRandom advancing its counter between calls.
  EXPECT_NE(a, b);
  EXPECT_TRUE(kp.public_key.verify_signature(msg, a));
  EXPECT_TRUE(kp.public_key.verify_signature(msg, b));
}

TEST(XEd25519, RejectionRules) {
  SeededRandom rng(5);
  const KeyPair kp = KeyPair::generate(rng);
  const Bytes msg = bytes_of("signed");
  const Signature sig = kp.private_key.calculate_signature(msg, rng);
  // Byte 63 is the top byte of s, so 0x20 and 0x40 are bits 253 and 254 of the scalar. They must
  // be clear here, or setting them below would leave the signature unchanged and still valid.
  ASSERT_EQ(sig[63] & 0x60, 0);  // s < 2^253

  // Setting a bit suits the two scalar bits, which are known to be clear. The sign bit may already
  // be set, so it has to be flipped to be sure of a change; the flipped bit makes the verifier use
  // the negated point.
  auto with_last = [&](std::uint8_t set_or_flip, bool flip) {
    Bytes s(sig.begin(), sig.end());
    s[63] = flip ? (s[63] ^ set_or_flip) : (s[63] | set_or_flip);
    return s;
  };
  Bytes sig63(sig.begin(), sig.end() - 1);
  Bytes sig65(sig.begin(), sig.end());
  // The first 64 bytes are still a valid signature, so this case fails only if the verifier checks
  // the length exactly.
  sig65.push_back(0);
  struct Case {
    const char* name;
    Bytes signature;
  } cases[] = {
      {"bit 5 of the last byte", with_last(0x20, false)},
      {"bit 6 of the last byte", with_last(0x40, false)},
      {"sign bit flipped", with_last(0x80, true)},
      {"63 bytes", sig63},
      {"65 bytes", sig65},
  };
  PreparedVerifyingKey prepared(kp.public_key);
  const ByteView parts[] = {msg};
  for (const auto& c : cases) {
    EXPECT_FALSE(kp.public_key.verify_signature(msg, c.signature)) << c.name;
    EXPECT_FALSE(prepared.verify(parts, c.signature)) << c.name;
  }
}

TEST(XEd25519, UnreducedScalarBelowTwoTo253StillVerifies) {
  // s + l encodes the same scalar; as long as it stays below 2^253 it is accepted.
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  SeededRandom rng(6);
  int checked = 0;
  for (int i = 0; i < 40 && checked < 5; ++i) {
    const KeyPair kp = KeyPair::generate(rng);
    const Bytes msg = bytes_of("scalar");
    Signature sig = kp.private_key.calculate_signature(msg, rng);
    const std::uint8_t sign = sig[63] & 0x80;
    std::uint8_t s[32];
    std::memcpy(s, sig.data() + 32, 32);
    // The sign bit is not part of the scalar. It is saved above, removed for the addition and put
    // back afterwards, since the range check on the top byte would otherwise trip on it.
    s[31] &= 0x7F;
    unsigned carry = 0;
    // The addition runs from the lowest byte up. If s[0] is 0x20, then 0x20 + 0xed = 0x10d, so
    // 0x0d is stored and 1 is carried. Both inputs are below 2^253, so nothing is carried out of
    // the last byte.
    for (int b = 0; b < 32; ++b) {
      const unsigned v = s[b] + kL[b] + carry;
      s[b] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    // A top byte over 31 means the sum reached 2^253, outside the accepted range, so another key
    // is tried. A top byte of 0x0F gives 0x0F + 0x10 = 0x1F and just fits if no carry arrives.
    if (s[31] > 31) continue;
    std::memcpy(sig.data() + 32, s, 32);
    sig[63] |= sign;
    EXPECT_TRUE(kp.public_key.verify_signature(msg, sig));
    ++checked;
  }
  // If each round were skipped the loop would pass without testing anything, so at least one sum
  // must have been checked.
  EXPECT_GT(checked, 0);
}

TEST(XEd25519, KeyWithoutEdwardsPointRejectsEverything) {
  // u = p - 1 maps to no Edwards point.
  Key32 u = array_from_hex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const PublicKey key(u);
  PreparedVerifyingKey prepared(key);
  EXPECT_FALSE(prepared.slot(0));
  EXPECT_FALSE(prepared.slot(1));
  SeededRandom rng(8);
  const KeyPair kp = KeyPair::generate(rng);
  const Bytes msg = bytes_of("x");
  const Signature sig = kp.private_key.calculate_signature(msg, rng);
  EXPECT_FALSE(key.verify_signature(msg, sig));
  // The top bit of byte 63 selects the slot, so both values are tried and each empty slot has to
  // lead to a rejection.
  for (std::uint8_t sign : {0x00, 0x80}) {
    Signature s = sig;
    s[63] = (s[63] & 0x7F) | sign;
    const ByteView parts[] = {msg};
    EXPECT_FALSE(prepared.verify(parts, s));
  }
}

TEST(XEd25519, MontgomeryToEdwardsMap) {
  // u = 9 is the base point: y = 4/5, the standard Ed25519 base point encoding.
  Key32 nine{};
  nine[0] = 9;
  const auto base = curve25519::montgomery_to_edwards(nine, 0);
  ASSERT_TRUE(base);
  EXPECT_EQ(to_hex(base->compressed), "5866666666666666666666666666666666666666666666666666666666666666");
  const auto negated = curve25519::montgomery_to_edwards(nine, 1);
  ASSERT_TRUE(negated);
  // Asking for sign 1 keeps y and sets only the top bit, so the last byte goes from 0x66 to 0xE6.
  EXPECT_EQ(negated->compressed[31], 0x66 | 0x80);
  // u = 2 and u = 3 lie on the twist: no curve point has their y.
  for (std::uint8_t u : {2, 3}) {
    Key32 twist{};
    twist[0] = u;
    // Here u + 1 is 3 or 4, so the division works, unlike for p - 1; the refusal has to come from
    // finding no x for the resulting y.
    EXPECT_FALSE(curve25519::montgomery_to_edwards(twist, 0)) << int(u);
    PreparedVerifyingKey prepared{PublicKey(twist)};
    EXPECT_FALSE(prepared.slot(0));
    EXPECT_FALSE(prepared.slot(1));
  }
}

TEST(XEd25519, PreparedVerifierSharesSlotsAcrossCopies) {
  SeededRandom rng(9);
  const KeyPair kp = KeyPair::generate(rng);
  PreparedVerifyingKey a(kp.public_key);
  const PreparedVerifyingKey b = a;
  // The address is taken through the copy before the original prepares its slots. The same address
  // afterwards shows that both objects use one set of slots and that preparing does not move it.
  const auto* slot_before = &b.slot(kp.private_key.get_edwards_cache().sign_bit >> 7);
  a.prepare_both();
  EXPECT_EQ(slot_before, &a.slot(kp.private_key.get_edwards_cache().sign_bit >> 7));
  ASSERT_TRUE(*slot_before);
  EXPECT_EQ((*slot_before)->compressed, kp.private_key.get_edwards_cache().public_key);
}

TEST(XEd25519, ConcurrentFirstSignersShareOneEdwardsForm) {
  SeededRandom seed_rng(10);
  const KeyPair kp = KeyPair::generate(seed_rng);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The main thread signs nothing with this key, so the first signatures on it can overlap and
    // the Edwards form may be requested by several threads at once.
    threads.emplace_back([&, t] {
      // Each thread has its own generator because SeededRandom changes its counter and seed
      // without a lock.
      SeededRandom rng(200 + t);
      const Bytes msg = bytes_of("thread " + std::to_string(t));
      for (int i = 0; i < 10; ++i) {
        if (!kp.public_key.verify_signature(msg, kp.private_key.calculate_signature(msg, rng))) ++bad;
      }
    });
  }
  // The threads use kp and bad by reference, so they must be joined before the count is read and
  // before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(XEd25519, CopiedKeyKeepsItsEdwardsForm) {
  SeededRandom rng(11);
  const KeyPair kp = KeyPair::generate(rng);
  const EdwardsCacheData original = kp.private_key.get_edwards_cache();
  PrivateKey copy = kp.private_key;
  EXPECT_EQ(copy.get_edwards_cache().public_key, original.public_key);
  const KeyPair other = KeyPair::generate(rng);
  // The copy has already produced an Edwards form for the first key. Assignment has to replace it,
  // or the new scalar would be paired with the old public key.
  copy = other.private_key;
  EXPECT_EQ(copy.get_edwards_cache().public_key, other.private_key.get_edwards_cache().public_key);
}

TEST(XEd25519, HostileKeysAndSignaturesAreRejectedWithoutCrashing) {
  const char* keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0, small order
      "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1, y = 0
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p, reads as 0
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // p - 1 with bit 255 set
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  SeededRandom rng(12);
  const KeyPair honest = KeyPair::generate(rng);
  const Bytes msg = bytes_of("m");
  const Signature real = honest.private_key.calculate_signature(msg, rng);
  Signature zeros{}, ones{};
  ones.fill(0xFF);
  Signature ones_low_s = ones;
  // With 0xFF as the last byte the range check on s is enough to refuse the signature. 0x1F clears
  // the sign bit and bits 253 and 254, so this one passes that check and has to fail later.
  ones_low_s[63] = 0x1F;
  for (const char* hex : keys) {
    const PublicKey key(array_from_hex<32>(hex));
    PreparedVerifyingKey prepared(key);
    const ByteView parts[] = {msg};
    for (const Signature& sig : {real, zeros, ones, ones_low_s}) {
      EXPECT_FALSE(key.verify_signature(msg, sig)) << hex;
      EXPECT_FALSE(prepared.verify(parts, sig)) << hex;
    }
    // Agreement is more lenient than verification: it succeeds with each of these keys, in line
    // with the all-zero secret being returned as a normal result.
    EXPECT_TRUE(honest.private_key.calculate_agreement(key));
  }
  // Garbage R or s under the honest key.
  for (const Signature& sig : {zeros, ones, ones_low_s}) {
    EXPECT_FALSE(honest.public_key.verify_signature(msg, sig));
  }
}

TEST(XEd25519, HighBitOfTheMontgomeryKeyIsIgnored) {
  SeededRandom rng(13);
  const KeyPair kp = KeyPair::generate(rng);
  const Bytes msg = bytes_of("masked");
  const Signature sig = kp.private_key.calculate_signature(msg, rng);
  Key32 high = kp.public_key.public_key_bytes();
  // X25519 output is below 2^255, so bit 255 starts out clear and this changes the stored bytes.
  // The two keys then compare unequal, as equality is on the raw bytes, yet they verify the same
  // signatures.
  high[31] |= 0x80;
  EXPECT_TRUE(PublicKey(high).verify_signature(msg, sig));
}

}  // namespace
}  // namespace oriel_signal
