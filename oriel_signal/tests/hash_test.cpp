// Named hash and MAC contexts, one-shot digests, HMAC and HKDF against their RFCs, PBKDF2,
// and the contact-notification hash.

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>

#include "hex.hpp"
#include "oriel_signal/crypto/hash.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::to_hex;

TEST(CryptographicHash, AcceptedNamesAndDigests) {
  struct Case {
    const char* name;
    const char* abc_digest;
  } cases[] = {
      {"SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"Sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"Sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"Sha512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"SHA-512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto h = CryptographicHash::create(c.name);
    ASSERT_TRUE(h) << c.name;
    // The input is split over two updates, so the digest must depend on the joined bytes and not
    // on how they were fed in.
    h->update(bytes_of("a"));
    h->update(bytes_of("bc"));
    EXPECT_EQ(to_hex(h->finalize()), c.abc_digest) << c.name;
    // The context starts empty again.
    h->update(bytes_of("abc"));
    EXPECT_EQ(to_hex(h->finalize()), c.abc_digest) << c.name;
  }
  // The indexes 0, 3 and 6 are the first rows for SHA-1, SHA-256 and SHA-512, so adding or moving
  // rows in the table means adjusting them.
  EXPECT_EQ(to_hex(sha1(bytes_of("abc"))), cases[0].abc_digest);
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), cases[3].abc_digest);
  EXPECT_EQ(to_hex(sha512(bytes_of("abc"))), cases[6].abc_digest);
  EXPECT_EQ(to_hex(md5(bytes_of("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptographicHash, RefusedNames) {
  // Names match exactly, including case and spaces. "Sha-512" mixes two accepted spellings and is
  // refused, and so is "MD5", although md5() exists as a one-shot function.
  for (const char* name : {"sha256", "SHA_256", "SHA256 ", "sha-512", "Sha-512", "MD5", ""}) {
    auto h = CryptographicHash::create(name);
    ASSERT_FALSE(h) << name;
    EXPECT_EQ(h.error().message(), std::string("\"unknown digest algorithm ") + name + "\"");
  }
  // "HmacSHA256" is refused although "HmacSha256" and "HMACSha256" are both accepted in the vector
  // test below, so the spelling cannot be normalized freely.
  for (const char* name : {"hmacsha256", "HmacSHA256", "HMAC-SHA256", "HmacSha256 "}) {
    auto m = CryptographicMac::create(name, bytes_of("k"));
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().message(), std::string("\"unknown MAC algorithm ") + name + "\"");
  }
}

TEST(CryptographicHash, FinalizeSha256ArrayOnlyForSha256) {
  auto h = CryptographicHash::create("Sha256");
  ASSERT_TRUE(h);
  h->update(bytes_of("abc"));
  // This finalizer also empties the context, which is why feeding "abc" again gives the same
  // digest.
  auto first = h->finalize_sha256_array();
  h->update(bytes_of("abc"));
  auto second = h->finalize_sha256_array();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  auto other = CryptographicHash::create("SHA1");
  ASSERT_TRUE(other);
  other->update(bytes_of("ab"));
  // The algorithm has to be checked before the context is finalized. If the refusal reset it, the
  // digest below would be that of "c" and not of "abc".
  auto refused = other->finalize_sha256_array();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "\"unknown digest algorithm Expected Sha256 for finalize_sha256_array\"");
  other->update(bytes_of("c"));  // unchanged context: still holds "ab"
  EXPECT_EQ(to_hex(other->finalize()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

TEST(CryptographicMac, Rfc4231AndRfc2202Vectors) {
  const HmacVector cases[] = {
      {"HmacSha256", Bytes(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMACSha256", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HmacSha256", Bytes(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HmacSha512", Bytes(20, 0x0b), bytes_of("Hi There"),
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"HmacSha1", Bytes(20, 0x0b), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
  };
  for (const auto& c : cases) {
    // The vectors include a 131-byte key, longer than the 64-byte SHA-256 block, which HMAC has to
    // hash before use, and both accepted spellings of the SHA-256 name.
    auto m = CryptographicMac::create(c.name, c.key);
    ASSERT_TRUE(m) << c.name;
    m->update(c.data);
    EXPECT_EQ(to_hex(m->finalize()), c.mac) << c.name;
    m->update(c.data);  // started over with the same key
    EXPECT_EQ(to_hex(m->finalize()), c.mac) << c.name;
    // The suffix picks out the SHA-256 rows under either spelling, and their results are compared
    // with the provider's one-shot function. The other rows have no counterpart in this test.
    if (std::string_view(c.name).ends_with("256")) {
      EXPECT_EQ(to_hex(provider().hmac_sha256(c.key, c.data)), c.mac);
    }
  }
}

TEST(CryptographicMac, EmptyMessageTwiceAndFinalizeInto) {
  auto m = CryptographicMac::create("HmacSha256", bytes_of("key"));
  ASSERT_TRUE(m);
  // Finalizing without an update gives the MAC of the empty message. The second call must match,
  // so the reset has to bring back the keyed state and not an unkeyed one.
  const Bytes a = m->finalize();
  const Bytes b = m->finalize();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 32u);

  m->update(bytes_of("data"));
  // The buffer is one byte short of the 32 needed. The size must be checked before the MAC is
  // finalized, so that the caller can retry with a larger buffer and lose nothing.
  Bytes small(31, 0);
  auto refused = m->finalize_into(small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "output buffer too small: required 32 bytes, provided 31");
  // A larger buffer is accepted, and only its first 32 bytes are written. The 0xCC fill shows that
  // the last 8 stay as they were.
  Bytes room(40, 0xCC);
  auto n = m->finalize_into(room);  // the running MAC still holds "data"
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 32u);
  const auto expected = provider().hmac_sha256(bytes_of("key"), bytes_of("data"));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), room.begin()));
  EXPECT_EQ(Bytes(room.begin() + 32, room.end()), Bytes(8, 0xCC));
}

TEST(ProviderHmac, TwoPartEqualsJoinedAtEverySplitAndLongKeyIsHashed) {
  const Bytes key = bytes_of("two-part key");
  const Bytes data = bytes_of("media iv and ciphertext body");
  const Mac32 whole = provider().hmac_sha256(key, data);
  // The upper bound is included, so the 28-byte message is split in 29 ways, and at both ends one
  // of the parts is empty.
  for (std::size_t split = 0; split <= data.size(); ++split) {
    const ByteView first(data.data(), split), second(data.data() + split, data.size() - split);
    EXPECT_EQ(provider().hmac_sha256_two_part(key, first, second), whole) << split;
  }
  // A key of 100 bytes is longer than the 64-byte block, so HMAC replaces it with its SHA-256
  // digest. Passing that digest as the key must give the same MAC.
  const Bytes long_key(100, 0x61);
  const auto digest = sha256(long_key);
  EXPECT_EQ(provider().hmac_sha256(long_key, data), provider().hmac_sha256(digest, data));
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    Bytes ikm;
    // The last three rows share one output: HKDF treats a missing salt as 32 zero bytes, and HMAC
    // pads short keys with zeros, so missing, empty and zero salts all act as the same key.
    std::optional<Bytes> salt;
    Bytes info;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Bytes(22, 0x0b), Bytes{}, Bytes{},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {Bytes(22, 0x0b), std::nullopt, Bytes{},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {Bytes(22, 0x0b), Bytes(32, 0), Bytes{},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The output length comes from the buffer. 42 bytes take one full 32-byte block and the first
    // 10 bytes of a second, so cutting a block short is covered too.
    Bytes out(42);
    std::optional<ByteView> salt;
    // The view borrows the bytes held by the case, which outlives the call, and an absent salt
    // stays distinct from an empty one.
    if (c.salt) salt = ByteView(*c.salt);
    ASSERT_TRUE(hkdf_sha256_into(c.ikm, salt, c.info, out));
    EXPECT_EQ(to_hex(out), c.okm);
  }
}

TEST(Hkdf, OutputLengthBounds) {
  const Bytes ikm = bytes_of("ikm");
  Bytes empty;
  EXPECT_TRUE(hkdf_sha256_into(ikm, std::nullopt, {}, empty));
  // HKDF numbers its blocks with a single byte starting at 1, so the limit is 255 blocks of 32
  // bytes, or 8160.
  Bytes max(8160);
  ASSERT_TRUE(hkdf_sha256_into(ikm, std::nullopt, bytes_of("info"), max));
  Bytes prefix(42);
  ASSERT_TRUE(hkdf_sha256_into(ikm, std::nullopt, bytes_of("info"), prefix));
  // The requested length does not enter the derivation, so a shorter output must be the start of a
  // longer one with the same inputs.
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), max.begin()));
  // One byte over the limit must be refused before anything is written, which the unchanged 0xAB
  // fill confirms.
  Bytes too_long(8161, 0xAB);
  auto r = hkdf_sha256_into(ikm, std::nullopt, {}, too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "HKDF-SHA256 output length is invalid");
  EXPECT_EQ(too_long, Bytes(8161, 0xAB));
}

TEST(Pbkdf2, Rfc7914Vectors) {
  // The buffer size sets how much is derived. The 64-byte one needs two PBKDF2 blocks, so it also
  // tests the block number, while the others need just one.
  Bytes one(32), many(32), wide(64);
  pbkdf2_hmac_sha256(bytes_of("password"), bytes_of("salt"), 1, one);
  pbkdf2_hmac_sha256(bytes_of("password"), bytes_of("salt"), 4096, many);
  pbkdf2_hmac_sha256(bytes_of("passwd"), bytes_of("salt"), 1, wide);
  EXPECT_EQ(to_hex(one), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(to_hex(many), "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  EXPECT_EQ(to_hex(wide),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(AesCtr128, StandardVector) {
  // SP 800-38A F.5.5, first two blocks.
  const Key32 key = testing::array_from_hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Iv16 ctr = testing::array_from_hex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes data = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // The data is replaced in place. The counter ends in 0xfeff, so the second block uses 0xff00,
  // and the result is right only if the increment carries into the next byte.
  aes_256_ctr128_xor(key, ctr, data);
  EXPECT_EQ(to_hex(data), "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
  // In counter mode encrypting and decrypting are the same XOR, so a second pass restores the
  // plaintext. The counter passed in is const and still has its starting value.
  aes_256_ctr128_xor(key, ctr, data);
  EXPECT_EQ(to_hex(data), "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
}

TEST(ContactNotificationHash, ValuesAndBase64Forms) {
  const std::uint32_t empty = contact_notification_hash("");
  const auto d = md5(from_hex("57415f4144445f4e4f544946"));
  // The hash is the first three bytes of the MD5 digest, packed with the lowest byte first, so
  // digest bytes 01 02 03 would give 0x030201.
  EXPECT_EQ(empty, d[0] | d[1] << 8 | d[2] << 16);
  for (const char* phone : {"", "15551234567", "447700900123"}) {
    const std::uint32_t h = contact_notification_hash(phone);
    EXPECT_LT(h, 1u << 24);
    // The three bytes are taken out in the same low-first order, so encoding and parsing them must
    // return the number we started with. Three bytes make exactly four base64 characters, with no
    // padding.
    const std::uint8_t b[3] = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                               static_cast<std::uint8_t>(h >> 16)};
    char text[8];
    sodium_bin2base64(text, sizeof text, b, 3, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    EXPECT_EQ(std::strlen(text), 4u);
    EXPECT_EQ(parse_contact_notification_hash(text), h) << text;
  }
  EXPECT_EQ(parse_contact_notification_hash("AQID"), 0x030201u);
  // The parser wants exactly four valid characters. "AQID=" carries padding, "AQI" holds only two
  // bytes, "AQIDBA" holds four, and a stray character or leading space is refused and not skipped.
  for (const char* bad : {"AQID=", "AQIDBA", "AQI", "", "AQ*D", "AQIDB", " AQID"}) {
    EXPECT_FALSE(parse_contact_notification_hash(bad)) << bad;
  }
}

}  // namespace
}  // namespace oriel_signal::crypto
