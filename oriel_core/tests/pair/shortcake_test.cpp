/*
 * Checks ShortcakeUtils in three ways: against fixed answers, against the same computation done
 * with OpenSSL or libsodium, and against message bytes written out by hand. The derivations lead
 * from a shared secret to an encryption key and a handoff key. The builders are compared byte for
 * byte, because the other side parses exactly these encodings. One test runs both ends of the
 * exchange, from two key pairs to an opened request.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "oriel_core/shortcake/shortcake_utils.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/runtime.hpp"
#include "test_support.hpp"

namespace {

using namespace pair_test;
using namespace oriel_core::shortcake;

// Writes the high half of each byte first, so the result compares directly with the printed
// digests.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out.push_back(d[x >> 4]);
    out.push_back(d[x & 15]);
  }
  return out;
}

// Known answers worked out from the algorithms by hand (Python hashlib/hmac), and checked
// again here against OpenSSL's own HKDF.
TEST(Shortcake, KnownAnswers) {
  const Key32 zero{};
  EXPECT_EQ(ShortcakeUtils::derive_verification_code(zero, zero, zero), "YPKZTHPJ");
  // Tests the reference helper itself, which the commitment test below relies on.
  EXPECT_EQ(hex(ossl_sha256(Bytes(64, 0))),
            "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b");

  auto handoff = ShortcakeUtils::derive_pairing_handoff_hmac_key(zero);
  ASSERT_TRUE(handoff.has_value());
  EXPECT_EQ(hex(*handoff), "aafab6fb436b3a7a4c1a31e163e167afbc6273c6e57f01ce81164cc5230cd060");
  EXPECT_EQ(Bytes(handoff->begin(), handoff->end()),
            ossl_hkdf(zero, {}, "shortcake-passkey-handoff-v1"));

  auto key0 = ShortcakeUtils::derive_encryption_key_from_shared_secret(zero, 0, "abc");
  ASSERT_TRUE(key0.has_value());
  EXPECT_EQ(hex(*key0), "2fe644cdaed0dafb334441611b6c38fee3e1e1202c17736cdc7ff9eddbe74447");
  // The number and the reference go into the salt as decimal and plain text, while the info string
  // is fixed. Another number or reference therefore gives another key.
  EXPECT_EQ(Bytes(key0->begin(), key0->end()),
            ossl_hkdf(zero, as_bytes("Companion Pairing 0 with ref abc"),
                      "Pairing Information Encryption Key"));
  auto key14 = ShortcakeUtils::derive_encryption_key_from_shared_secret(zero, 14, "abc");
  EXPECT_EQ(hex(*key14), "257e2b2f8a14d9426db7aa418ad781fea6b5b807dbab8e812d33a5e7517d2ce8");

  const Bytes data = {1, 2, 3};
  // The proof is a plain HMAC-SHA256 of the data under the handoff key.
  const Key32 proof = ShortcakeUtils::compute_pairing_handoff_proof(*handoff, data);
  EXPECT_EQ(Bytes(proof.begin(), proof.end()), ossl_hmac(*handoff, data));
}

// Eight characters of 5 bits each make 40 bits, which is five bytes.
TEST(Shortcake, VerificationCodeUsesOnlyFiveNonceBytes) {
  Key32 companion{}, primary{}, nonce{};
  randombytes_buf(companion.data(), 32);
  randombytes_buf(primary.data(), 32);
  randombytes_buf(nonce.data(), 32);
  const std::string base = ShortcakeUtils::derive_verification_code(companion, primary, nonce);
  ASSERT_EQ(base.size(), 8u);
  // 32 symbols, one for each 5-bit value; 0, I, O and U are left out.
  for (char c : base)
    EXPECT_NE(std::string_view("123456789ABCDEFGHJKLMNPQRSTVWXYZ").find(c), std::string_view::npos);
  Key32 tail = nonce;
  // Inverts the other 27 bytes, none of which may affect the code.
  for (std::size_t i = 5; i < 32; ++i) tail[i] ^= 0xff;
  EXPECT_EQ(ShortcakeUtils::derive_verification_code(companion, primary, tail), base);
  Key32 flip = nonce;
  // The first character takes the top 5 bits of byte 0, and its low 3 bits open the second.
  // Flipping the lowest bit therefore changes one character: below, P (index 22) becomes K (index
  // 18), a difference of 4.
  flip[0] ^= 1;
  const std::string flipped = ShortcakeUtils::derive_verification_code(companion, primary, flip);
  int differing = 0;
  for (std::size_t i = 0; i < 8; ++i) differing += flipped[i] != base[i];
  EXPECT_EQ(differing, 1);
  const Key32 zero{};
  Key32 one{};
  one[0] = 1;
  EXPECT_EQ(ShortcakeUtils::derive_verification_code(zero, zero, one), "YKKZTHPJ");
}

TEST(Shortcake, CommitmentAndEncodings) {
  Key32 nonce{};
  randombytes_buf(nonce.data(), 32);
  const Bytes data(100, 0x5a);
  const Key32 h = ShortcakeUtils::commitment_hash(data, nonce);
  // The data comes first and the nonce after it; swapping them would change the hash.
  EXPECT_EQ(Bytes(h.begin(), h.end()), ossl_sha256(cat({data, nonce})));

  Key32 pub{};
  pub.fill(0x11);
  const Bytes identity = ShortcakeUtils::build_companion_ephemeral_identity(pub, 14, "");
  // 0a 20 <key> 10 0e 1a 00: the empty ref is written.
  EXPECT_EQ(identity, cat({Bytes{0x0a, 0x20}, pub, Bytes{0x10, 0x0e, 0x1a, 0x00}}));
  const Bytes prologue = ShortcakeUtils::build_prologue_payload(identity, h);
  // The identity is 2 + 32 + 2 + 2 = 38 bytes, so its length fits in one byte. The hash sits in a
  // nested message of 2 + 32 = 34 bytes, hence 12 22 before 0a 20.
  EXPECT_EQ(prologue, cat({Bytes{0x0a, static_cast<std::uint8_t>(identity.size())}, identity,
                           Bytes{0x12, 0x22, 0x0a, 0x20}, h}));

  // Different fill values, so that two swapped fields would be noticed.
  Key32 a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  EXPECT_EQ(ShortcakeUtils::build_pairing_request(a, b, c),
            cat({Bytes{0x0a, 0x20}, a, Bytes{0x12, 0x20}, b, Bytes{0x1a, 0x20}, c}));
  // Field 1 carries the ciphertext with its tag, field 2 the 12-byte nonce.
  EncryptedRequest req{Bytes{9, 9}, {}};
  req.nonce.fill(7);
  EXPECT_EQ(ShortcakeUtils::build_encrypted_pairing_request(req),
            cat({Bytes{0x0a, 0x02, 9, 9, 0x12, 0x0c}, req.nonce}));
}

TEST(Shortcake, ParsePrimaryIdentity) {
  // Passing no value omits the field, which the parser reports as length 0.
  const auto make = [](std::optional<Bytes> key, std::optional<Bytes> nonce) {
    oriel_proto::PrimaryEphemeralIdentity p;
    p.primary_public_key = std::move(key);
    p.primary_nonce = std::move(nonce);
    return oriel_proto::encode(p);
  };
  struct Case {
    const char* name;
    Bytes input;
    const char* error;  // empty: success
  };
  // An empty input is a valid message without fields, so it fails on the key length, not on
  // decoding. 08 01 sends field 1 as a number instead of bytes, and 0a 20 01 promises 32 bytes but
  // holds one. The trailing 18 05 is an unknown field 3.
  const Case cases[] = {
      {"empty message", Bytes{}, "unexpected length: primary_public_key expected 32 got 0"},
      {"no nonce", make(Bytes(32, 1), std::nullopt),
       "unexpected length: primary_nonce expected 32 got 0"},
      {"33-byte key", make(Bytes(33, 1), Bytes(32, 2)),
       "unexpected length: primary_public_key expected 32 got 33"},
      {"31-byte nonce", make(Bytes(32, 1), Bytes(31, 2)),
       "unexpected length: primary_nonce expected 32 got 31"},
      {"wire type mismatch", Bytes{0x08, 0x01},
       "failed to decode primary_ephemeral_identity protobuf"},
      {"truncated", Bytes{0x0a, 0x20, 0x01},
       "failed to decode primary_ephemeral_identity protobuf"},
      {"good, unknown field skipped", cat({make(Bytes(32, 1), Bytes(32, 2)), Bytes{0x18, 0x05}}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ShortcakeUtils::parse_primary_ephemeral_identity(c.input);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->public_key, Key32{[] {
                  Key32 k;
                  k.fill(1);
                  return k;
                }()});
      Key32 n;
      n.fill(2);
      EXPECT_EQ(r->nonce, n);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Each side combines its own private key with the other's public key and must reach the same
// secret. The generator for the companion's pair serves for the phone as well.
TEST(Shortcake, BothSidesDeriveTheKeyAndThePhoneOpensTheRequest) {
  const auto companion = ShortcakeUtils::generate_companion_ephemeral_keypair();
  const auto primary = ShortcakeUtils::generate_companion_ephemeral_keypair();
  auto key = ShortcakeUtils::derive_encryption_key(companion, primary.public_key.public_key_bytes(),
                                                   0, "ref-1");
  ASSERT_TRUE(key.has_value());
  // The phone's side: X25519 with libsodium, HKDF with OpenSSL.
  Bytes shared(32);
  ASSERT_EQ(crypto_scalarmult(shared.data(), primary.private_key.serialize().data(),
                              companion.public_key.public_key_bytes().data()),
            0);
  const Bytes phone_key = ossl_hkdf(shared, as_bytes("Companion Pairing 0 with ref ref-1"),
                                    "Pairing Information Encryption Key");
  EXPECT_EQ(Bytes(key->begin(), key->end()), phone_key);

  const Bytes plaintext(100, 0x42);
  auto first = ShortcakeUtils::encrypt_pairing_request(plaintext, *key);
  // The same plaintext and key again: the nonces must differ, since reusing one under the same key
  // breaks AES-GCM.
  auto second = ShortcakeUtils::encrypt_pairing_request(plaintext, *key);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // 100 bytes of ciphertext and the 16-byte tag.
  EXPECT_EQ(first->ciphertext_and_tag.size(), 116u);
  EXPECT_NE(first->nonce, second->nonce);
  // Opened with the key the phone derived on its own, so this covers the key agreement as well as
  // the encryption.
  EXPECT_EQ(ossl_gcm_open(phone_key, first->nonce, first->ciphertext_and_tag),
            std::optional<Bytes>(plaintext));
  EXPECT_NE(ShortcakeUtils::generate_companion_nonce(), ShortcakeUtils::generate_companion_nonce());
}

}  // namespace
