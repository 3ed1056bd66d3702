// AES-256-CBC with PKCS#7: the standard vector, padding sizes, every padding and length
// failure, and the size checks of the entry points.

#include <gtest/gtest.h>

#include "hex.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto {
namespace {

using testing::array_from_hex;
using testing::from_hex;
using testing::to_hex;

// The key and IV serve every test below, including the block decryptor test, which opens the same
// unnamed namespace again.
const Key32 kKey = array_from_hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Iv16 kIv = array_from_hex<16>("000102030405060708090a0b0c0d0e0f");

TEST(AesCbc, StandardVectorThenOnePaddingBlock) {
  // SP 800-38A F.2.5, first two blocks; the third block is the padding.
  const Bytes plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // The byte already in the buffer shows that encryption appends to its output and does not
  // replace it.
  Bytes out = {0xEE};
  ASSERT_TRUE(provider().aes_256_cbc_encrypt(kKey, kIv, plain, out));
  // The 32 plaintext bytes fill two blocks exactly, so PKCS#7 adds a whole third block: 48 bytes
  // after the one that was there.
  ASSERT_EQ(out.size(), 1u + 48u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(to_hex(Bytes(out.begin() + 1, out.begin() + 33)),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  // Decryption replaces its output, unlike encryption: the three old bytes must be gone
  // afterwards.
  Bytes back = {1, 2, 3};
  ASSERT_TRUE(provider().aes_256_cbc_decrypt(kKey, kIv, Bytes(out.begin() + 1, out.end()), back));
  EXPECT_EQ(back, plain);
}

TEST(AesCbc, PaddedSizesRoundTrip) {
  struct Case {
    std::size_t plain;
    // The ciphertext size is the plaintext size rounded up to the next multiple of 16 that is
    // strictly larger: 15 gives 16, but 16 gives 32 because at least one padding byte is needed.
    std::size_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
  for (const auto& c : cases) {
    const Bytes plain(c.plain, 0x5A);
    Bytes ct;
    ASSERT_TRUE(provider().aes_256_cbc_encrypt(kKey, kIv, plain, ct));
    EXPECT_EQ(ct.size(), c.cipher) << c.plain;
    // The in-place form works on a copy and has to shrink it to the plaintext length, so comparing
    // the whole vector checks the removal of the padding too.
    Bytes in_place = ct;
    ASSERT_TRUE(provider().aes_256_cbc_decrypt_in_place(kKey, kIv, in_place));
    EXPECT_EQ(in_place, plain);
  }
}

// The one-block ciphertext whose block decrypts (under kIv) to `block`.
Bytes single_block_decrypting_to(const Bytes& block) {
  // Encrypting a 16-byte block gives two blocks, the second being pure padding. Cutting that one
  // off leaves a ciphertext whose last plaintext bytes are the caller's own, which decryption then
  // reads as padding. The input must be exactly 16 bytes long for this to work.
  Bytes ct;
  // A fatal gtest assertion needs a function returning void, so a helper that returns bytes has to
  // use EXPECT_TRUE.
  EXPECT_TRUE(provider().aes_256_cbc_encrypt(kKey, kIv, block, ct));
  ct.resize(16);
  return ct;
}

TEST(AesCbc, PaddingRules) {
  Bytes fifteen_then_one(15, 'x');
  fifteen_then_one.push_back(1);
  // The last byte announces two padding bytes, but the one before it is 3. A check of the last
  // byte alone would accept this block.
  Bytes disagreeing(14, 'y');
  disagreeing.push_back(3);
  disagreeing.push_back(2);
  Bytes ends_zero(15, 'z');
  ends_zero.push_back(0);
  Bytes ends_17(15, 'z');
  ends_17.push_back(17);
  struct Case {
    const char* name;
    Bytes block;
    // No value means that decryption must fail. An empty vector is different: it is a success
    // whose plaintext has no bytes, as with sixteen bytes of 16.
    std::optional<Bytes> plaintext;
  } cases[] = {
      {"sixteen bytes of 16", Bytes(16, 16), Bytes{}},
      {"one byte of 1", fifteen_then_one, Bytes(15, 'x')},
      {"last byte 0", ends_zero, std::nullopt},
      {"last byte 17", ends_17, std::nullopt},
      {"padding bytes disagree", disagreeing, std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes buf = single_block_decrypting_to(c.block);
    auto r = provider().aes_256_cbc_decrypt_in_place(kKey, kIv, buf);
    if (c.plaintext) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(buf, *c.plaintext) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), CryptoProviderError::BadInput);
      EXPECT_EQ(buf.size(), 16u) << "a padding failure keeps the length";
      // The assignment fills the buffer again before the entry point runs, because the failed call
      // above is only known to have kept its length, not its contents. The entry point must turn
      // BadInput into its own bad-ciphertext error.
      auto entry = aes_cbc::aes_256_cbc_decrypt_in_place(buf = single_block_decrypting_to(c.block),
                                                         kKey, kIv);
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error(), aes_cbc::DecryptionError::bad_ciphertext("failed to decrypt"));
    }
  }
}

TEST(AesCbc, LengthFailuresLeaveBuffersUntouched) {
  // Padding adds at least one byte, so a valid ciphertext is never empty: length 0 fails just like
  // 15 and 17, which are not whole blocks.
  for (std::size_t len : {0u, 15u, 17u}) {
    const Bytes ct(len, 0x33);
    Bytes out = {7, 7};
    auto r = provider().aes_256_cbc_decrypt(kKey, kIv, ct, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoProviderError::BadInput);
    EXPECT_EQ(out, (Bytes{7, 7}));
    Bytes buf = ct;
    EXPECT_FALSE(provider().aes_256_cbc_decrypt_in_place(kKey, kIv, buf));
    EXPECT_EQ(buf, ct);
  }
}

TEST(AesCbcEntryPoints, SizeChecksComeFirst) {
  const Bytes key32(kKey.begin(), kKey.end()), key31(31, 1), iv16(kIv.begin(), kIv.end()), iv15(15, 1);
  // Each round has one wrong size and one right size, so the key check and the IV check are tested
  // separately.
  for (auto [key, iv] : {std::pair{&key31, &iv16}, std::pair{&key32, &iv15}}) {
    Bytes out = {1};
    auto e = aes_cbc::aes_256_cbc_encrypt_into(Bytes(5), *key, *iv, out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), aes_cbc::EncryptionError::BadKeyOrIv);
    // Sixteen bytes are a valid ciphertext length, so the message asserted here must come from the
    // key and IV check, before the padding is looked at.
    auto d = aes_cbc::aes_256_cbc_decrypt_into(Bytes(16), *key, *iv, out);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "The key or IV is the wrong length.");
    EXPECT_EQ(out, Bytes{1});
  }
  Bytes ct;
  ASSERT_TRUE(aes_cbc::aes_256_cbc_encrypt_into(testing::bytes_of("hello"), key32, iv16, ct));
  Bytes plain;
  ASSERT_TRUE(aes_cbc::aes_256_cbc_decrypt_into(ct, key32, iv16, plain));
  EXPECT_EQ(plain, testing::bytes_of("hello"));

  // Seventeen bytes are not a whole number of blocks. message() gives the same general text for a
  // bad length as for bad padding, and only debug() shows the inner reason.
  auto bad = aes_cbc::aes_256_cbc_decrypt_into(Bytes(17), key32, iv16, plain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "These cases should not be distinguished; message corruption can cause either problem.");
  EXPECT_EQ(bad.error().debug(), "BadCiphertext(\"failed to decrypt\")");
}

}  // namespace
}  // namespace oriel_signal::crypto

namespace oriel_signal::crypto {
namespace {

TEST(AesCbcBlockDecryptor, RunsOfAnySplitAndLoneBlocksMatchTheWholeDecryption) {
  // The 157 bytes are padded with three to 160, which makes ten blocks: nine for the runs and one
  // for the lone-block step.
  const Bytes plain(16 * 10 - 3, 0x3C);
  Bytes cipher;
  ASSERT_TRUE(provider().aes_256_cbc_encrypt(kKey, kIv, plain, cipher));
  Bytes whole;
  ASSERT_TRUE(provider().aes_256_cbc_decrypt(kKey, kIv, cipher, whole));

  // Runs of 1, 3 and 5 blocks, then the last block by the lone-block step and the chain.
  auto dec = aes_cbc::CbcBlockDecryptor::create(kKey, kIv);
  ASSERT_TRUE(dec.has_value());
  Bytes out = cipher;
  std::size_t at = 0;
  for (std::size_t blocks : {1u, 3u, 5u}) {
    // Each run is decrypted in place, so the decryptor must remember the run's last ciphertext
    // block for the next run. Otherwise the first block after a split would come out wrong.
    ASSERT_TRUE(dec->decrypt_run(MutableByteView(out).subspan(at, blocks * 16)));
    at += blocks * 16;
  }
  ASSERT_EQ(at, cipher.size() - 16);
  Iv16 last;
  std::copy_n(cipher.end() - 16, 16, last.begin());
  // decrypt_block gives the bare block decryption, without the CBC XOR. The chain is read after
  // this call and must still hold the ninth ciphertext block, so the lone-block step may not
  // advance it.
  Iv16 block = dec->decrypt_block(last);
  for (std::size_t i = 0; i < 16; ++i) block[i] ^= dec->chain()[i];
  std::copy(block.begin(), block.end(), out.end() - 16);
  // The runs leave the padding in place, so it is removed here by hand: the last byte is 3, and
  // 160 minus 3 gives the 157 plaintext bytes.
  out.resize(out.size() - out.back());
  EXPECT_EQ(out, whole);

  Bytes odd(15, 0);
  EXPECT_EQ(dec->decrypt_run(odd).error().debug(), "BadCiphertext(\"invalid ciphertext length\")");
  EXPECT_FALSE(aes_cbc::CbcBlockDecryptor::create(ByteView(kKey).first(31), kIv).has_value());
  EXPECT_FALSE(aes_cbc::CbcBlockDecryptor::create(kKey, ByteView(kIv).first(15)).has_value());
}

}  // namespace
}  // namespace oriel_signal::crypto
