#pragma once

// The AES-256-CBC entry points that the Signal layer, app state and media call: they
// check key and IV sizes, then run the active provider.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "oriel_signal/crypto/bytes.hpp"

struct evp_cipher_ctx_st;

namespace oriel_signal::crypto::aes_cbc {

// Error of the two decryption entry points.
class DecryptionError {
 public:
  enum class Kind : std::uint8_t { BadKeyOrIv, BadCiphertext };

  static DecryptionError bad_key_or_iv() { return DecryptionError(Kind::BadKeyOrIv, {}); }
  // `text` shows only in the debug form; the system always passes "failed to decrypt".
  static DecryptionError bad_ciphertext(std::string_view text) {
    return DecryptionError(Kind::BadCiphertext, text);
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  // "The key or IV is the wrong length." or "These cases should not be distinguished;
  // message corruption can cause either problem."
  std::string_view message() const;
  // `BadKeyOrIv` or `BadCiphertext("<text>")`.
  std::string debug() const;

  friend bool operator==(const DecryptionError&, const DecryptionError&) = default;

 private:
  DecryptionError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
  Kind kind_;
  std::string_view text_;  // always a static text
};

// Error of the encryption entry point; callers only tell success from failure.
enum class EncryptionError : std::uint8_t { BadKeyOrIv, ProviderFailed };

// Appends the ciphertext to `out`. BadKeyOrIv unless key is 32 and IV 16 bytes (out
// untouched).
std::expected<void, EncryptionError> aes_256_cbc_encrypt_into(ByteView plaintext, ByteView key,
                                                              ByteView iv, Bytes& out);
// Replaces `out` with the plaintext. BadKeyOrIv as above; any provider failure is
// BadCiphertext("failed to decrypt").
std::expected<void, DecryptionError> aes_256_cbc_decrypt_into(ByteView ciphertext, ByteView key,
                                                              ByteView iv, Bytes& out);
// Decrypts `buffer` in place and shortens it to the plaintext; errors as above.
std::expected<void, DecryptionError> aes_256_cbc_decrypt_in_place(Bytes& buffer, ByteView key,
                                                                  ByteView iv);

// An AES-256 decryption key schedule kept for one stream of CBC blocks, so that a long
// body is decrypted run by run without setting the key up again. No padding is removed:
// the caller judges the last block itself. Owned by one caller at a time; any thread.
class CbcBlockDecryptor {
 public:
  // BadKeyOrIv unless the key is 32 and the IV 16 bytes.
  static std::expected<CbcBlockDecryptor, DecryptionError> create(ByteView key, ByteView iv);
  CbcBlockDecryptor(CbcBlockDecryptor&&) noexcept;
  CbcBlockDecryptor& operator=(CbcBlockDecryptor&&) noexcept;
  ~CbcBlockDecryptor();

  // CBC-decrypts `blocks` (a multiple of 16 bytes) in place, chained from the IV or from
  // the last ciphertext block of the previous call. BadCiphertext("invalid ciphertext
  // length") for another length, nothing changed.
  std::expected<void, DecryptionError> decrypt_run(MutableByteView blocks);
  // The AES-256 decryption of one 16-byte block under the key, without chaining; it
  // leaves the chain of `decrypt_run` as it was.
  Iv16 decrypt_block(const Iv16& block) const;
  // The chaining value: the IV, or the last ciphertext block `decrypt_run` took.
  const Iv16& chain() const { return chain_; }

 private:
  struct Ctxs;
  CbcBlockDecryptor(std::unique_ptr<Ctxs> ctxs, const Iv16& iv);
  std::unique_ptr<Ctxs> ctxs_;
  Iv16 chain_{};
};

}  // namespace oriel_signal::crypto::aes_cbc
