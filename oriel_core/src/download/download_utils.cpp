/*
 * Derives the keys of a media file and decrypts its body, or checks a plain body against its
 * SHA-256. Encrypted bodies are ciphertext followed by a truncated HMAC over the IV and that
 * ciphertext. The in-place path checks the MAC before it decrypts anything, while the streamed
 * path decrypts and writes as it reads and learns only at the end whether the MAC holds. The plain
 * copy likewise writes before its hash is known, so output from either streaming method counts
 * only once the call has succeeded.
 */
#include "oriel_core/download/download_utils.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"
#include "oriel_signal/crypto/hash.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_core::download {

namespace crypto = oriel_signal::crypto;
using crypto::aes_cbc::CbcBlockDecryptor;
using Block = std::array<std::uint8_t, 16>;

// Runs on early error returns too, so the derived keys are wiped however a decryption ends.
MediaKeys::~MediaKeys() {
  crypto::secure_zero(iv);
  crypto::secure_zero(cipher_key);
  crypto::secure_zero(mac_key);
}

MediaDecryptionError MediaDecryptionError::payload_too_short() {
  return {Kind::PayloadTooShort, "downloaded file is too short to contain MAC"};
}
MediaDecryptionError MediaDecryptionError::invalid_mac() { return {Kind::InvalidMac, "invalid MAC signature"}; }
MediaDecryptionError MediaDecryptionError::decryption(const crypto::aes_cbc::DecryptionError& cause) {
  const bool bad_key = cause.kind() == crypto::aes_cbc::DecryptionError::Kind::BadKeyOrIv;
  return {Kind::Decryption, "AES-CBC decryption failed",
          CbcDecryptionCause(std::string(cause.message()), bad_key, std::string(cause.text()))};
}
MediaDecryptionError MediaDecryptionError::mac(Error cause) {
  return {Kind::Mac, "HMAC initialization failed", std::move(cause)};
}
MediaDecryptionError MediaDecryptionError::other(Error cause) {
  // The text is copied out before the cause is moved into the same error.
  std::string text = cause.message();
  return {Kind::Other, std::move(text), std::move(cause)};
}

// CBC gives each plaintext block as the decrypted block XOR the ciphertext block before it. The
// schedule is const and does not advance, so the caller must pass the returned next_chain as
// `previous` for the following block.
std::expected<CbcBlockStep, Error> decrypt_cbc_block(std::span<const std::uint8_t> block,
                                                     const CbcBlockDecryptor& schedule, const Block& previous) {
  if (block.size() != 16) return std::unexpected(Error("Invalid block size"));
  CbcBlockStep step;
  std::copy_n(block.begin(), 16, step.next_chain.begin());
  step.plaintext = schedule.decrypt_block(step.next_chain);
  for (std::size_t i = 0; i < 16; ++i) step.plaintext[i] ^= previous[i];
  return step;
}

std::expected<MediaKeys, Error> DownloadUtils::get_media_keys(std::span<const std::uint8_t> media_key,
                                                              MediaType media_type) {
  // Bytes 0 to 15 become the IV, 16 to 47 the cipher key and 48 to 79 the MAC key; the last 32 are
  // not used here.
  std::array<std::uint8_t, 112> out;
  const std::string_view info = media_key_info(media_type);
  auto ok = crypto::hkdf_sha256_into(
      media_key, std::nullopt,
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), out);
  if (!ok) return std::unexpected(Error(fmt::format("HKDF expand failed: {}", crypto::message(ok.error()))));
  MediaKeys keys;
  std::copy_n(out.begin(), 16, keys.iv.begin());
  std::copy_n(out.begin() + 16, 32, keys.cipher_key.begin());
  std::copy_n(out.begin() + 48, 32, keys.mac_key.begin());
  // This stack copy holds the same secrets as the returned keys, but no destructor would wipe it.
  crypto::secure_zero(out);
  return keys;
}

std::expected<void, MediaDecryptionError> DownloadUtils::verify_and_decrypt_in_place(
    std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> media_key, MediaType media_type) {
  // Guarantees at least one byte of ciphertext and keeps the subtraction below from wrapping
  // around.
  if (buffer.size() < kMacLength + 1) return std::unexpected(MediaDecryptionError::payload_too_short());
  const std::size_t n = buffer.size() - kMacLength;
  auto keys = get_media_keys(media_key, media_type);
  if (!keys) return std::unexpected(MediaDecryptionError::other(std::move(keys.error())));
  // The same MAC as the streamed path's (its SHA-256 is the fast one on large bodies).
  auto hmac = crypto::CryptographicMac::create("HmacSha256", keys->mac_key);
  if (!hmac) return std::unexpected(MediaDecryptionError::mac(Error("HMAC initialization failed")));
  hmac->update(keys->iv);
  hmac->update(crypto::ByteView(buffer).first(n));
  std::array<std::uint8_t, 32> mac;
  if (!hmac->finalize_into(mac)) return std::unexpected(MediaDecryptionError::mac(Error("HMAC initialization failed")));
  // Only the first kMacLength bytes of the HMAC are stored in the body. The comparison takes the
  // same time wherever the bytes differ, so timing does not reveal how much of a tag matched.
  if (!crypto::constant_time_eq(crypto::ByteView(mac).first(kMacLength), crypto::ByteView(buffer).subspan(n))) {
    return std::unexpected(MediaDecryptionError::invalid_mac());
  }
  // Tested after the MAC, so a truncated body normally reports an invalid MAC and not a bad
  // length.
  if (n % 16 != 0) {
    return std::unexpected(
        MediaDecryptionError::decryption(crypto::aes_cbc::DecryptionError::bad_ciphertext("invalid ciphertext length")));
  }
  // Drops the MAC so that only ciphertext is decrypted. Errors before this point leave the buffer
  // as it was; later ones do not.
  buffer.resize(n);
  auto plain = crypto::aes_cbc::aes_256_cbc_decrypt_in_place(buffer, keys->cipher_key, keys->iv);
  if (!plain) return std::unexpected(MediaDecryptionError::decryption(plain.error()));
  return {};
}

// Returns the number of plaintext bytes written. On an error the writer may already hold decrypted
// runs that were never authenticated, so the caller has to discard them.
std::expected<std::uint64_t, Error> DownloadUtils::decrypt_stream_to_writer(std::unique_ptr<MediaReader> reader,
                                                                            std::span<const std::uint8_t> media_key,
                                                                            MediaType media_type, MediaWriter& writer) {
  auto keys = get_media_keys(media_key, media_type);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto mac = crypto::CryptographicMac::create("HmacSha256", keys->mac_key);
  if (!mac) return std::unexpected(Error("HMAC initialization failed"));
  mac->update(keys->iv);
  auto cbc = CbcBlockDecryptor::create(keys->cipher_key, keys->iv);
  if (!cbc) return std::unexpected(Error(std::string(cbc.error().message())));

  // Reads land straight behind what is pending; at most 41 bytes stay back between reads.
  std::array<std::uint8_t, kMaxPending> pending;
  std::size_t have = 0;
  std::uint64_t count = 0;
  for (;;) {
    auto got = reader->read(std::span(pending).subspan(have, kReadChunk));
    if (!got) return std::unexpected(std::move(got.error()));
    // An empty read means the end of the stream; short reads are fine, since they simply pile up
    // in `pending`.
    if (*got == 0) break;
    have += *got;
    if (have < kKeptBack + 16) continue;
    // Takes whole blocks but holds back enough for the MAC and the final padded block, as the end
    // is not known yet. The 41-byte limit makes kKeptBack 26: with 122 bytes pending, m is 96 and
    // 26 stay.
    const std::size_t m = (have - kKeptBack) / 16 * 16;
    auto run = std::span(pending).first(m);
    // The MAC covers ciphertext, so it must see the run before decrypt_run overwrites it in place.
    mac->update(run);
    if (!cbc->decrypt_run(run)) return std::unexpected(Error("Invalid block size"));
    if (auto w = writer.write(run); !w) return std::unexpected(std::move(w.error()));
    count += m;
    std::memmove(pending.data(), pending.data() + m, have - m);
    have -= m;
  }
  reader.reset();

  // The first test also protects the subtraction in the second from wrapping around.
  if (have < kKeptBack || (have - kMacLength) % 16 != 0) return std::unexpected(Error("Invalid final media size"));
  const std::size_t body = have - kMacLength;
  mac->update(std::span(pending).first(body));
  std::array<std::uint8_t, 32> tag;
  if (!mac->finalize_into(tag)) return std::unexpected(Error("HMAC initialization failed"));
  if (!crypto::constant_time_eq(crypto::ByteView(tag).first(kMacLength), std::span(pending).subspan(body, kMacLength))) {
    return std::unexpected(Error("MAC mismatch"));
  }
  // The last block (in a valid stream the only one left) goes block by block, so its
  // padding can be judged before anything of it is written.
  std::array<std::uint8_t, 32> last;
  // Continues from the last ciphertext block of the runs above, or from the IV when the stream was
  // too short for a run.
  Block chain = cbc->chain();
  for (std::size_t at = 0; at < body; at += 16) {
    auto step = decrypt_cbc_block(std::span(pending).subspan(at, 16), *cbc, chain);
    if (!step) return std::unexpected(std::move(step.error()));
    std::copy(step->plaintext.begin(), step->plaintext.end(), last.begin() + at);
    chain = step->next_chain;
  }
  // Every padding byte holds the padding's length, from 1 to 16, so the last byte tells how many
  // to check and drop.
  const std::uint8_t pad = last[body - 1];
  if (pad < 1 || pad > 16) return std::unexpected(Error("Invalid PKCS7 padding"));
  for (std::size_t i = body - pad; i < body; ++i) {
    if (last[i] != pad) return std::unexpected(Error("Bad PKCS7 padding bytes"));
  }
  // A full block of padding carries no data, so nothing is written for it.
  if (body > pad) {
    if (auto w = writer.write(std::span(last).first(body - pad)); !w) return std::unexpected(std::move(w.error()));
  }
  // In the 122-byte example, count is 96, body 16 and pad 12, which gives 100 bytes of plaintext.
  return count + body - pad;
}

std::expected<std::uint64_t, Error> DownloadUtils::copy_and_validate_plaintext_to_writer(
    std::unique_ptr<MediaReader> reader, std::span<const std::uint8_t> expected_sha256, MediaWriter& writer) {
  auto hash = crypto::CryptographicHash::create("SHA256");
  if (!hash) return std::unexpected(Error("SHA-256 mismatch for plaintext media"));
  std::array<std::uint8_t, kReadChunk> chunk;
  std::uint64_t count = 0;
  for (;;) {
    auto got = reader->read(chunk);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    auto part = std::span(chunk).first(*got);
    hash->update(part);
    if (auto w = writer.write(part); !w) return std::unexpected(std::move(w.error()));
    count += *got;
  }
  reader.reset();
  auto digest = hash->finalize_sha256_array();
  // The size is tested before std::equal, which reads 32 bytes from the expected hash without
  // knowing where it ends.
  if (!digest || expected_sha256.size() != 32 ||
      !std::equal(digest->begin(), digest->end(), expected_sha256.begin())) {
    return std::unexpected(Error("SHA-256 mismatch for plaintext media"));
  }
  return count;
}

// For a body already in memory; unlike the streaming copy, its error shows both hashes in hex.
std::expected<void, Error> DownloadUtils::validate_plaintext_sha256(std::span<const std::uint8_t> plaintext,
                                                                    std::span<const std::uint8_t> expected_sha256) {
  const auto digest = crypto::sha256(plaintext);
  if (expected_sha256.size() == 32 && std::equal(digest.begin(), digest.end(), expected_sha256.begin())) return {};
  return std::unexpected(Error(fmt::format("SHA-256 mismatch for plaintext media: expected {}, got {}",
                                           text::hex_lower(expected_sha256), text::hex_lower(digest))));
}

}  // namespace oriel_core::download
