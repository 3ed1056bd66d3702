// Media keys and both decryption paths: key expansion against OpenSSL's own HKDF, one
// table of bodies that the whole-buffer and the streamed path must judge alike, reads of
// any size, and the plain SHA-256 checks.

#include "oriel_core/download/download_utils.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "oriel_core/download/testing/media_sealer.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_core::download {
namespace {

using testing::Bytes;

// Every body here is sealed under this key, except the one case that must fail because it uses
// another.
const Bytes kKey(32, 0x42);

// Hands out the body in reads whose sizes come from `next_size`.
class ChunkReader final : public MediaReader {
 public:
  ChunkReader(Bytes data, std::function<std::size_t()> next_size) : data_(std::move(data)), next_(std::move(next_size)) {}
  std::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    // The read is capped by the caller's space and by what is left, and raised to at least one
    // byte. A `next_size` that returned 0 could otherwise look like the end of the body. With 26
    // bytes left, room for 100 and a wish of 10, it hands out 10, then 10, then 6, then 0.
    const std::size_t n = std::min({out.size(), data_.size() - at_, std::max<std::size_t>(1, next_())});
    if (n == 0) return n;
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t at_ = 0;
  std::function<std::size_t()> next_;
};

class FailingReader final : public MediaReader {
 public:
  // Fails on the very first read, so whatever error comes back must be this one passed on.
  std::expected<std::size_t, Error> read(std::span<std::uint8_t>) override {
    return std::unexpected(Error("connection reset"));
  }
};

class VectorWriter final : public MediaWriter {
 public:
  // Public so that a test can compare what was written, also after a call that failed: nothing is
  // taken back on an error.
  Bytes bytes;
  std::expected<void, Error> write(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

std::unique_ptr<MediaReader> whole(Bytes data) {
  // 2^30 is far above any body here, so only the caller's buffer and the end of the data limit a
  // read.
  return std::make_unique<ChunkReader>(std::move(data), [] { return std::size_t{1} << 30; });
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The values run 3, 10, 17 and so on, modulo 256. As 7 is odd, they repeat only after 256 bytes,
  // so neighbouring 16-byte blocks differ and a lost or swapped block shows in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(MediaKeys, ExpandAsOpenSslHkdfDoesAndImageLabelsShareKeys) {
  for (int t = 0; t <= 10; ++t) {
    const auto type = static_cast<MediaType>(t);
    auto keys = DownloadUtils::get_media_keys(kKey, type);
    ASSERT_TRUE(keys.has_value());
    // The expansion is one run of bytes cut by position: 0 to 15 the IV, 16 to 47 the cipher key,
    // 48 to 79 the MAC key. The last 32 of the 112 bytes are not compared.
    const Bytes want = testing::openssl_hkdf(kKey, media_key_info(type));
    EXPECT_EQ(Bytes(keys->iv.begin(), keys->iv.end()), Bytes(want.begin(), want.begin() + 16)) << t;
    EXPECT_EQ(Bytes(keys->cipher_key.begin(), keys->cipher_key.end()), Bytes(want.begin() + 16, want.begin() + 48));
    EXPECT_EQ(Bytes(keys->mac_key.begin(), keys->mac_key.end()), Bytes(want.begin() + 48, want.begin() + 80));
  }
  auto image = DownloadUtils::get_media_keys(kKey, MediaType::Image);
  // These types must expand with the same label as Image. The History check below shows that the
  // label does matter, so equal keys here are not just the key material ignoring it.
  for (auto same : {MediaType::Value6, MediaType::Value10}) {
    EXPECT_EQ(DownloadUtils::get_media_keys(kKey, same)->mac_key, image->mac_key);
  }
  EXPECT_NE(DownloadUtils::get_media_keys(kKey, MediaType::History)->mac_key, image->mac_key);
}

// What each path must say about one body: std::nullopt means it decrypts to `plain`.
struct BodyCase {
  const char* name;
  Bytes body;
  // The two paths name the same fault differently: this one by kind, the streamed one by message
  // text. Both are empty for a body that must decrypt.
  std::optional<MediaDecryptionError::Kind> buffer_error;
  std::optional<std::string> stream_error;
  // Left empty in the failing cases, where it is not read.
  Bytes plain;
};

// The valid bodies use `kKey` and the History label, which the test must pass as well. The faulty
// ones depart from that in a single point, so the expected error has one cause.
std::vector<BodyCase> body_cases() {
  const auto info = media_key_info(MediaType::History);
  const Bytes keys = testing::openssl_hkdf(kKey, info);
  std::vector<BodyCase> cases;
  // Sizes sit on and beside the 16-byte block and 8192. PKCS7 adds 1 to 16 bytes: 15 gives one
  // block and a 26-byte body, 16 gives two blocks and 42 bytes, and an empty file still has one
  // block of padding.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 8191u, 8192u, 8193u, 100'000u}) {
    cases.push_back({"valid", testing::seal(pattern(n), kKey, info), std::nullopt, std::nullopt, pattern(n)});
  }
  using K = MediaDecryptionError::Kind;
  // The smallest valid body is 26 bytes, one block and a 10-byte MAC, so all of these are too
  // short. The buffer path objects to the length only below 11, where no ciphertext byte is left;
  // from 11 to 25 it gets as far as the MAC, which these bytes do not match.
  for (std::size_t n = 0; n <= 25; ++n) {
    cases.push_back({"short", pattern(n), n < 11 ? K::PayloadTooShort : K::InvalidMac, "Invalid final media size", {}});
  }
  // Right MACs over ciphertexts of 1 and 33 bytes: the buffer path finds the length after
  // the MAC, the stream path the size first.
  cases.push_back({"1-byte ciphertext", testing::with_mac(keys, Bytes{0x55}), K::Decryption, "Invalid final media size", {}});
  // 33 + 10 bytes is above the 26-byte minimum, so here it is the uneven block length that must be
  // refused: 33 is two blocks and one byte.
  cases.push_back({"43 bytes", testing::with_mac(keys, pattern(33)), K::Decryption, "Invalid final media size", {}});
  Bytes wrong_mac = testing::seal(pattern(40), kKey, info);
  // One bit in the last of the ten MAC bytes, so a comparison that stopped early would miss it.
  wrong_mac.back() ^= 1;
  cases.push_back({"wrong MAC", wrong_mac, K::InvalidMac, "MAC mismatch", {}});
  cases.push_back({"other key's MAC", testing::seal(pattern(40), Bytes(32, 0x43), info), K::InvalidMac, "MAC mismatch", {}});
  cases.push_back({"other type's label", testing::seal(pattern(40), kKey, media_key_info(MediaType::AppState)),
                   K::InvalidMac, "MAC mismatch", {}});
  Bytes tampered = testing::seal(pattern(100), kKey, info);
  // This byte lies in the first of seven blocks. CBC would garble that block and one bit of the
  // next but leave the padding at the end intact, so only the MAC can reveal the change.
  tampered[3] ^= 0x80;
  cases.push_back({"tampered block", tampered, K::InvalidMac, "MAC mismatch", {}});
  // 31 bytes and one 0 make two full blocks under a right MAC, so the fault can only be found in
  // the padding. PKCS7 counts run from 1 to 16; this case and the next lie just outside on either
  // side.
  cases.push_back({"padding 0", testing::seal_padded(pattern(31), kKey, info, 1, 0), K::Decryption, "Invalid PKCS7 padding", {}});
  cases.push_back({"padding 17", testing::seal_padded(pattern(15), kKey, info, 1, 17), K::Decryption, "Invalid PKCS7 padding", {}});
  Bytes odd_pad = pattern(13);
  // The last byte claims three bytes of padding, which is in range, but the middle one is 9. The
  // three bytes fill the block to 16, so `seal_padded` is told to add none.
  odd_pad.insert(odd_pad.end(), {3, 9, 3});
  cases.push_back({"padding byte differs", testing::seal_padded(odd_pad, kKey, info, 0, 0), K::Decryption,
                   "Bad PKCS7 padding bytes", {}});
  return cases;
}

TEST(MediaDecryption, BothPathsJudgeEveryBodyAlikeForAnyReadSizes) {
  // A fixed seed makes the random splits the same on each run.
  std::mt19937 rng(67);
  const std::vector<std::pair<const char*, std::function<std::size_t()>>> splits = {
      {"1 byte", [] { return std::size_t{1}; }},
      {"8192", [] { return std::size_t{8192}; }},
      {"random", [&rng] { return std::size_t{1} + rng() % 9000; }},
  };
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.body.size()) + " bytes");
    // Decryption overwrites its input, so it works on a copy and `c.body` stays whole for the
    // streamed runs.
    Bytes buffer = c.body;
    auto whole_result = DownloadUtils::verify_and_decrypt_in_place(buffer, kKey, MediaType::History);
    if (c.buffer_error) {
      ASSERT_FALSE(whole_result.has_value());
      EXPECT_EQ(whole_result.error().kind(), *c.buffer_error);
      // A length or MAC error must leave the buffer as it was, which means the MAC is checked
      // before anything is decrypted. After a Decryption error the contents are not specified
      // here.
      if (*c.buffer_error != MediaDecryptionError::Kind::Decryption) {
        EXPECT_EQ(buffer, c.body);
      }
    } else {
      ASSERT_TRUE(whole_result.has_value()) << whole_result.error().chain_text();
      EXPECT_EQ(buffer, c.plain);
    }
    for (const auto& [split_name, next] : splits) {
      VectorWriter out;
      // Each split gets a new reader over the full body. With one-byte reads, the last block and
      // the MAC arrive in pieces, so the stream has to find the end without help from read
      // boundaries.
      auto streamed = DownloadUtils::decrypt_stream_to_writer(std::make_unique<ChunkReader>(c.body, next), kKey,
                                                              MediaType::History, out);
      if (c.stream_error) {
        ASSERT_FALSE(streamed.has_value()) << split_name;
        EXPECT_EQ(streamed.error().message(), *c.stream_error) << split_name;
      } else {
        ASSERT_TRUE(streamed.has_value()) << split_name << ": " << streamed.error().message();
        // The returned count is that of the plaintext, without padding and MAC.
        EXPECT_EQ(*streamed, c.plain.size());
        EXPECT_EQ(out.bytes, c.plain) << split_name;
      }
    }
  }
}

TEST(MediaDecryption, TextsOfTheWholeBufferErrorsAndTheirCauses) {
  Bytes ten(10, 1);
  EXPECT_EQ(DownloadUtils::verify_and_decrypt_in_place(ten, kKey, MediaType::History).error().message(),
            "downloaded file is too short to contain MAC");
  // Eleven bytes is the first length with a ciphertext byte before the MAC, so the error moves
  // from the length to the MAC.
  Bytes eleven(11, 1);
  EXPECT_EQ(DownloadUtils::verify_and_decrypt_in_place(eleven, kKey, MediaType::History).error().message(),
            "invalid MAC signature");
  const Bytes keys = testing::openssl_hkdf(kKey, media_key_info(MediaType::History));
  // A right MAC over one byte gets past the first two checks and fails in the cipher step. That
  // step has one fixed message; the detail lies in the cause, which is looked up by type.
  Bytes one_byte = testing::with_mac(keys, Bytes{0x55});
  auto length = DownloadUtils::verify_and_decrypt_in_place(one_byte, kKey, MediaType::History);
  ASSERT_FALSE(length.has_value());
  EXPECT_EQ(length.error().message(), "AES-CBC decryption failed");
  auto* cause = find_cause<CbcDecryptionCause>(length.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->detail(), "invalid ciphertext length");
  // 15 bytes and a 0 fill one block, so the length is right and the cause must tell the padding
  // fault apart from the length fault above.
  Bytes padding = testing::seal_padded(pattern(15), kKey, media_key_info(MediaType::History), 1, 0);
  auto bad = DownloadUtils::verify_and_decrypt_in_place(padding, kKey, MediaType::History);
  EXPECT_EQ(find_cause<CbcDecryptionCause>(bad.error())->detail(), "failed to decrypt");
}

TEST(MediaDecryption, StreamWritesUnverifiedBlocksBeforeItFindsATamperedFile) {
  Bytes body = testing::seal(pattern(100), kKey, media_key_info(MediaType::History));  // 112 + 10
  // Byte 20 is in the second ciphertext block, early enough for later blocks to be decrypted and
  // written before the MAC at the end is known.
  body[20] ^= 1;
  VectorWriter out;
  auto r = DownloadUtils::decrypt_stream_to_writer(whole(body), kKey, MediaType::History, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "MAC mismatch");
  // The last block is held back because its padding can be removed only once the end is known: 7
  // blocks come in and 6 go out. A caller must therefore discard the output when the call fails.
  EXPECT_EQ(out.bytes.size(), 112u - 16u);  // every block but the last
}

TEST(MediaDecryption, ReaderAndWriterFailuresEndTheStreamWithTheirError) {
  VectorWriter out;
  EXPECT_EQ(DownloadUtils::decrypt_stream_to_writer(std::make_unique<FailingReader>(), kKey, MediaType::History, out)
                .error()
                .message(),
            "connection reset");
  // The hash has the right length but is never reached, since the read fails first.
  EXPECT_EQ(DownloadUtils::copy_and_validate_plaintext_to_writer(std::make_unique<FailingReader>(), Bytes(32), out)
                .error()
                .message(),
            "connection reset");
  class FullWriter final : public MediaWriter {
    // Private in this local class, yet callable, because access is checked against `MediaWriter`,
    // through which the stream writes.
    std::expected<void, Error> write(std::span<const std::uint8_t>) override {
      return std::unexpected(Error("disk full"));
    }
  } full;
  auto sealed = testing::seal(pattern(5000), kKey, media_key_info(MediaType::History));
  EXPECT_EQ(DownloadUtils::decrypt_stream_to_writer(whole(sealed), kKey, MediaType::History, full).error().message(),
            "disk full");
}

TEST(MediaDecryption, LoneBlockStepNeedsSixteenBytes) {
  auto schedule = oriel_signal::crypto::aes_cbc::CbcBlockDecryptor::create(kKey, Bytes(16));
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(decrypt_cbc_block(Bytes(15), *schedule, {}).error().message(), "Invalid block size");
  EXPECT_TRUE(decrypt_cbc_block(Bytes(16), *schedule, {}).has_value());
}

TEST(PlainMedia, HashChecksOfBufferAndStream) {
  const Bytes plain = pattern(20'000);
  const auto digest = oriel_signal::crypto::sha256(plain);
  const Bytes right(digest.begin(), digest.end());
  Bytes flipped = right;
  flipped[0] ^= 1;
  Bytes longer = right;
  longer.push_back(0);
  // A 31-byte prefix and the 33-byte `longer` show that the lengths must match too. The empty hash
  // in the table must fail as well and not turn the check off.
  const Bytes prefix(right.begin(), right.end() - 1);
  struct Case {
    Bytes expected;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{right, true}, {flipped, false}, {prefix, false}, {longer, false}, {{}, false}}) {
    SCOPED_TRACE(c.expected.size());
    auto whole_check = DownloadUtils::validate_plaintext_sha256(plain, c.expected);
    EXPECT_EQ(whole_check.has_value(), c.ok);
    VectorWriter out;
    std::mt19937 rng(7);
    auto streamed = DownloadUtils::copy_and_validate_plaintext_to_writer(
        std::make_unique<ChunkReader>(plain, [&rng] { return std::size_t{1} + rng() % 9000; }), c.expected, out);
    EXPECT_EQ(streamed.has_value(), c.ok);
    // Holds for failing cases too: the hash is known only after the last byte, when everything has
    // been written.
    EXPECT_EQ(out.bytes, plain);
    if (c.ok) {
      EXPECT_EQ(*streamed, plain.size());
    } else {
      EXPECT_EQ(streamed.error().message(), "SHA-256 mismatch for plaintext media");
    }
  }
  const std::string text = DownloadUtils::validate_plaintext_sha256(plain, prefix).error().message();
  const std::string head = "SHA-256 mismatch for plaintext media: expected ";
  ASSERT_TRUE(text.starts_with(head));
  // The wrong hash is 31 bytes and prints as 62 hex digits, the computed one as 64. Only the
  // buffer check names both; the streamed one ends after the fixed text.
  EXPECT_EQ(text.size(), head.size() + 62 + std::string(", got ").size() + 64);
}

}  // namespace
}  // namespace oriel_core::download
