// The stateless steps that turn downloaded media bytes into verified plaintext: the media
// key's expansion, whole-buffer verify-and-decrypt in place, streamed decryption into a
// writer, and the SHA-256 checks of plain media. Every call owns its buffers, keeps no state
// between calls and may run on any thread (the download code runs them on the blocking
// pool). No error text or debug form shows key material.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "oriel_core/download/download_request.hpp"
#include "oriel_core/download/downloadable.hpp"
#include "oriel_core/download/media_type.hpp"
#include "oriel_core/error.hpp"

namespace oriel_signal::crypto::aes_cbc {
class CbcBlockDecryptor;
class DecryptionError;
}  // namespace oriel_signal::crypto::aes_cbc

namespace oriel_core::download {

// The IV, cipher key and MAC key expanded from a media key; wiped when destroyed.
struct MediaKeys {
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 32> cipher_key{};
  std::array<std::uint8_t, 32> mac_key{};
  MediaKeys() = default;
  MediaKeys(const MediaKeys&) = default;
  MediaKeys& operator=(const MediaKeys&) = default;
  ~MediaKeys();
};

// A blocking source of body bytes: fills at most `buffer.size()` bytes and answers how
// many, 0 at the end of the stream. Used by one thread at a time.
class MediaReader {
 public:
  virtual ~MediaReader() = default;
  virtual std::expected<std::size_t, Error> read(std::span<std::uint8_t> buffer) = 0;
};

// Where plaintext goes: each chunk is written at the writer's position, which advances.
class MediaWriter {
 public:
  virtual ~MediaWriter() = default;
  virtual std::expected<void, Error> write(std::span<const std::uint8_t> bytes) = 0;
};

// The error of the whole-buffer path. Texts: PayloadTooShort "downloaded file is too short
// to contain MAC", InvalidMac "invalid MAC signature", Decryption "AES-CBC decryption
// failed" (cause: a CbcDecryptionCause), Mac "HMAC initialization failed" (the HMAC's setup
// failed: never with the built-in algorithm), Other: the held error's own text (cause: that error).
class MediaDecryptionError : public Error {
 public:
  enum class Kind : std::uint8_t { PayloadTooShort, InvalidMac, Decryption, Mac, Other };

  static MediaDecryptionError payload_too_short();
  static MediaDecryptionError invalid_mac();
  static MediaDecryptionError decryption(const oriel_signal::crypto::aes_cbc::DecryptionError& cause);
  static MediaDecryptionError mac(Error cause);
  static MediaDecryptionError other(Error cause);

  Kind kind() const { return kind_; }

 private:
  MediaDecryptionError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  template <class E>
  MediaDecryptionError(Kind kind, std::string message, E&& cause)
      : Error(std::move(message), std::forward<E>(cause)), kind_(kind) {}
  Kind kind_;
};

// The cause of MediaDecryptionError::Decryption: the cipher's error, displayed by its
// message; `detail` is its own text ("invalid ciphertext length", "failed to decrypt"), empty
// for a bad key or IV.
class CbcDecryptionCause : public Error {
 public:
  CbcDecryptionCause(std::string message, bool bad_key_or_iv, std::string detail)
      : Error(std::move(message)), bad_key_or_iv_(bad_key_or_iv), detail_(std::move(detail)) {}
  bool bad_key_or_iv() const { return bad_key_or_iv_; }
  const std::string& detail() const { return detail_; }

 private:
  bool bad_key_or_iv_;
  std::string detail_;
};

// One CBC step of the streaming path: the 16 plaintext bytes of `block` and the block
// itself, the next chaining value. "Invalid block size" when `block` is not 16 bytes.
struct CbcBlockStep {
  std::array<std::uint8_t, 16> plaintext;
  std::array<std::uint8_t, 16> next_chain;
};
std::expected<CbcBlockStep, Error> decrypt_cbc_block(std::span<const std::uint8_t> block,
                                                     const oriel_signal::crypto::aes_cbc::CbcBlockDecryptor& schedule,
                                                     const std::array<std::uint8_t, 16>& previous);

struct DownloadUtils {
  // Encrypted media: ciphertext (a multiple of 16, at least 16) then a 10-byte MAC.
  static constexpr std::size_t kMacLength = 10;
  // Streaming: the read size, the bytes kept back (last block and MAC) and the most that
  // can be pending.
  static constexpr std::size_t kReadChunk = 8192;
  static constexpr std::size_t kKeptBack = 26;
  static constexpr std::size_t kMaxPending = kReadChunk + kKeptBack + 15;

  // HKDF-SHA256 of the media key (no salt) under the media type's label, 112 bytes split
  // into IV, cipher key and MAC key. Error "HKDF expand failed: {}".
  static std::expected<MediaKeys, Error> get_media_keys(std::span<const std::uint8_t> media_key,
                                                        MediaType media_type);

  // Checks the MAC (before any length check) and decrypts `buffer` in place; on success the
  // buffer holds exactly the plaintext. Unchanged by a failure before decryption starts.
  static std::expected<void, MediaDecryptionError> verify_and_decrypt_in_place(
      std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> media_key, MediaType media_type);

  // Reads the encrypted stream to its end, writing plaintext as whole blocks arrive (all but
  // the last before the MAC is known, so the caller discards the writer's content after a
  // failure). Returns the plaintext bytes written. `reader` is released when the call ends.
  static std::expected<std::uint64_t, Error> decrypt_stream_to_writer(std::unique_ptr<MediaReader> reader,
                                                                      std::span<const std::uint8_t> media_key,
                                                                      MediaType media_type, MediaWriter& writer);

  // Copies a plain stream into the writer while hashing it; "SHA-256 mismatch for plaintext
  // media" unless `expected_sha256` is the 32-byte digest. Returns the bytes copied.
  static std::expected<std::uint64_t, Error> copy_and_validate_plaintext_to_writer(
      std::unique_ptr<MediaReader> reader, std::span<const std::uint8_t> expected_sha256, MediaWriter& writer);

  // "SHA-256 mismatch for plaintext media: expected {hex}, got {hex}" unless
  // `expected_sha256` is the 32-byte digest of `plaintext`.
  static std::expected<void, Error> validate_plaintext_sha256(std::span<const std::uint8_t> plaintext,
                                                              std::span<const std::uint8_t> expected_sha256);

  // The requests of `reference` on `route`, in host order. Checks, in this order: the media
  // key of an encrypted file ("Missing media_key for encrypted media") or the plaintext
  // hash of a plain one ("Missing file_sha256 for unencrypted media"); a static URL then
  // gives its one request unchanged; else the direct path ("Missing direct_path", "direct_path
  // must begin with '/'") and the token hash ("Missing file_enc_sha256"). A host whose name
  // fails `is_valid_media_hostname` is left out with a warning; no hosts give no requests.
  static std::expected<std::vector<DownloadRequest>, Error> prepare_download_requests(
      const Downloadable& reference, const MediaRoute& route);
};

}  // namespace oriel_core::download
