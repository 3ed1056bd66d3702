#pragma once

// The process-wide crypto provider: every AES-CBC and AES-GCM operation, provider HMAC and
// X25519 agreement of the client runs through it, and the Noise transport gets its frame
// AEAD from it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "oriel_signal/crypto/bytes.hpp"

namespace oriel_signal::crypto {

// The provider's error. One byte; no source error.
enum class CryptoProviderError : std::uint8_t {
  BadInput,       // "bad key/iv/nonce size or malformed input"
  AuthFailed,     // "authentication tag verification failed"
  BackendFailed,  // "provider backend reported failure" (never from the default provider)
};

// The fixed one-line message of `e`.
std::string_view message(CryptoProviderError e);

template <class T>
using ProviderResult = std::expected<T, CryptoProviderError>;

// A growable byte region that in-place AES-GCM reads and rewrites.
class GcmInPlaceBuffer {
 public:
  virtual ~GcmInPlaceBuffer() = default;
  // The whole current region; its length equals len().
  virtual MutableByteView as_mut_slice() = 0;
  virtual ByteView as_slice() const = 0;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Makes the region exactly `new_len` bytes, growing with copies of `fill` or shortening.
  virtual void resize(std::size_t new_len, std::uint8_t fill) = 0;
  // Shortens to `new_len` if longer; no effect otherwise.
  virtual void truncate(std::size_t new_len) = 0;
};

// GcmInPlaceBuffer over the whole content of a byte vector. `bytes` must outlive the view.
class VectorGcmBuffer final : public GcmInPlaceBuffer {
 public:
  explicit VectorGcmBuffer(Bytes& bytes) : bytes_(bytes) {}
  MutableByteView as_mut_slice() override { return bytes_; }
  ByteView as_slice() const override { return bytes_; }
  std::size_t len() const override { return bytes_.size(); }
  void resize(std::size_t new_len, std::uint8_t fill) override { bytes_.resize(new_len, fill); }
  void truncate(std::size_t new_len) override {
    if (new_len < bytes_.size()) bytes_.resize(new_len);
  }

 private:
  Bytes& bytes_;
};

// AES-256-GCM with one key fixed at creation, for the frames of one Noise transport
// direction. Immutable after creation; usable from several threads at once, but a buffer
// must not be shared between concurrent calls. The caller chooses every nonce.
class TransportAead {
 public:
  virtual ~TransportAead() = default;
  // Encrypts the buffer's n bytes in place and appends the 16-byte tag (n + 16 bytes).
  virtual ProviderResult<void> encrypt_in_place(const Nonce12& nonce, ByteView associated_data,
                                                GcmInPlaceBuffer& buffer) const = 0;
  // Takes the last 16 bytes as the tag, decrypts the rest in place and on success shortens
  // the buffer by 16. BadInput below 16 bytes (buffer unchanged); AuthFailed on a tag
  // mismatch (buffer keeps its length and holds garbage).
  virtual ProviderResult<void> decrypt_in_place(const Nonce12& nonce, ByteView associated_data,
                                                GcmInPlaceBuffer& buffer) const = 0;
};

// The provider interface. Every operation is const and re-entrant: usable from any thread
// at the same time, running on the caller's thread. An input view must not point into the
// `out` buffer of the same call (out may reallocate).
class SignalCryptoProvider {
 public:
  virtual ~SignalCryptoProvider() = default;

  // Appends the AES-256-CBC/PKCS#7 ciphertext, (n/16 + 1) * 16 bytes, to `out`; bytes
  // already in `out` are kept in front.
  virtual ProviderResult<void> aes_256_cbc_encrypt(const Key32& key, const Iv16& iv,
                                                   ByteView plaintext, Bytes& out) const = 0;
  // Replaces the content of `out` with the plaintext. BadInput for a length that is 0 or
  // not a multiple of 16 (out untouched) and for bad padding (out holds garbage).
  virtual ProviderResult<void> aes_256_cbc_decrypt(const Key32& key, const Iv16& iv,
                                                   ByteView ciphertext, Bytes& out) const = 0;
  // Decrypts `buffer` in place and shortens it to the plaintext; errors as above.
  virtual ProviderResult<void> aes_256_cbc_decrypt_in_place(const Key32& key, const Iv16& iv,
                                                            Bytes& buffer) const = 0;
  // Appends the ciphertext (n bytes) and then the 16-byte tag to `out`.
  virtual ProviderResult<void> aes_256_gcm_encrypt(const Key32& key, const Nonce12& nonce,
                                                   ByteView associated_data, ByteView plaintext,
                                                   Bytes& out) const = 0;
  // `ciphertext_and_tag` is the ciphertext followed by its 16-byte tag; appends the
  // plaintext to `out`. BadInput below 16 bytes; AuthFailed on a mismatch; out unchanged
  // on any failure.
  virtual ProviderResult<void> aes_256_gcm_decrypt(const Key32& key, const Nonce12& nonce,
                                                   ByteView associated_data,
                                                   ByteView ciphertext_and_tag,
                                                   Bytes& out) const = 0;
  // HMAC-SHA256 with a key of any length.
  virtual Mac32 hmac_sha256(ByteView key, ByteView data) const = 0;
  // HMAC-SHA256 of `first` joined with `second`, without joining them in memory.
  virtual Mac32 hmac_sha256_two_part(ByteView key, ByteView first, ByteView second) const = 0;
  // X25519 of the (clamped copy of the) private key and the peer's u-coordinate. The result
  // is not checked against all zeros.
  virtual ProviderResult<Key32> x25519_agreement(const Key32& private_key,
                                                 const Key32& public_key) const = 0;
  // Encrypts the region and appends the tag to it.
  virtual ProviderResult<void> aes_256_gcm_encrypt_in_place(const Key32& key,
                                                            const Nonce12& nonce,
                                                            ByteView associated_data,
                                                            GcmInPlaceBuffer& buffer) const = 0;
  // Decrypts the region and removes the tag; errors as TransportAead::decrypt_in_place.
  virtual ProviderResult<void> aes_256_gcm_decrypt_in_place(const Key32& key,
                                                            const Nonce12& nonce,
                                                            ByteView associated_data,
                                                            GcmInPlaceBuffer& buffer) const = 0;
  // A new AEAD object for one transport direction, owned by the caller.
  virtual ProviderResult<std::unique_ptr<TransportAead>> transport_aead(
      const Key32& key) const = 0;
};

// The one implementation: OpenSSL 3 for AES, libsodium for HMAC and X25519. No state.
class DefaultCryptoProvider final : public SignalCryptoProvider {
 public:
  ProviderResult<void> aes_256_cbc_encrypt(const Key32& key, const Iv16& iv, ByteView plaintext,
                                           Bytes& out) const override;
  ProviderResult<void> aes_256_cbc_decrypt(const Key32& key, const Iv16& iv, ByteView ciphertext,
                                           Bytes& out) const override;
  ProviderResult<void> aes_256_cbc_decrypt_in_place(const Key32& key, const Iv16& iv,
                                                    Bytes& buffer) const override;
  ProviderResult<void> aes_256_gcm_encrypt(const Key32& key, const Nonce12& nonce,
                                           ByteView associated_data, ByteView plaintext,
                                           Bytes& out) const override;
  ProviderResult<void> aes_256_gcm_decrypt(const Key32& key, const Nonce12& nonce,
                                           ByteView associated_data, ByteView ciphertext_and_tag,
                                           Bytes& out) const override;
  Mac32 hmac_sha256(ByteView key, ByteView data) const override;
  Mac32 hmac_sha256_two_part(ByteView key, ByteView first, ByteView second) const override;
  ProviderResult<Key32> x25519_agreement(const Key32& private_key,
                                         const Key32& public_key) const override;
  ProviderResult<void> aes_256_gcm_encrypt_in_place(const Key32& key, const Nonce12& nonce,
                                                    ByteView associated_data,
                                                    GcmInPlaceBuffer& buffer) const override;
  ProviderResult<void> aes_256_gcm_decrypt_in_place(const Key32& key, const Nonce12& nonce,
                                                    ByteView associated_data,
                                                    GcmInPlaceBuffer& buffer) const override;
  ProviderResult<std::unique_ptr<TransportAead>> transport_aead(const Key32& key) const override;
};

// The process-wide provider (the CRYPTO_PROVIDER cell): a DefaultCryptoProvider created on
// the first call from any thread; every call returns the same object, alive until exit.
const SignalCryptoProvider& provider();

// HMAC-SHA256 (RFC 2104, block 64) over the parts in order, without joining them.
Mac32 hmac_sha256_parts(ByteView key, std::span<const ByteView> parts);

// X25519 (RFC 7748) of a clamped scratch copy of `private_key` with `public_key`; the copy
// is wiped afterwards. Always succeeds; an all-zero result is returned as it is.
Key32 x25519_agreement(const Key32& private_key, const Key32& public_key);

}  // namespace oriel_signal::crypto
