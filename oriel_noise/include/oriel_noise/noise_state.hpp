#pragma once

// The symmetric half of Noise with 25519 / AESGCM / SHA256: the handshake hash, chaining
// key and AEAD key of one handshake, and the per-direction transport cipher it splits into.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "oriel_core/error.hpp"
#include "oriel_noise/bytes.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_noise {

// The error of the symmetric state and the transport ciphers.
class NoiseError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidPatternLength,
    Encrypt,
    Decrypt,
    CiphertextTooShort,
    HkdfExpandFailed,
    InvalidKeyLength,
    CounterExhausted,
  };

  static NoiseError invalid_pattern_length(std::size_t expected, std::size_t got);
  // Encrypt and Decrypt carry the provider's error as their cause.
  static NoiseError encrypt(oriel_signal::crypto::CryptoProviderError source);
  static NoiseError decrypt(oriel_signal::crypto::CryptoProviderError source);
  static NoiseError ciphertext_too_short();
  static NoiseError hkdf_expand_failed();
  static NoiseError invalid_key_length(std::string_view name, std::size_t expected, std::size_t got);
  static NoiseError counter_exhausted();

  Kind kind() const { return kind_; }
  std::optional<oriel_signal::crypto::CryptoProviderError> provider_error() const { return provider_error_; }

 private:
  NoiseError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::optional<oriel_signal::crypto::CryptoProviderError> provider_error_;
};

template <class T>
using NoiseResult = std::expected<T, NoiseError>;

// 8 zero bytes, then `counter` big-endian.
Nonce12 make_nonce(std::uint32_t counter);

// One direction of the transport: an AES-256-GCM key with its expanded schedule. Keeps no
// counter (the socket passes one in); immutable, so usable from several tasks at once.
class NoiseCipher {
 public:
  explicit NoiseCipher(std::unique_ptr<oriel_signal::crypto::TransportAead> aead) : aead_(std::move(aead)) {}

  // Ciphertext and tag of `plaintext` under the nonce for `counter`, empty associated data.
  NoiseResult<Bytes> encrypt_with_counter(std::uint32_t counter, ByteView plaintext) const;
  // In place: `buffer` grows by the 16-byte tag. Error: Encrypt.
  NoiseResult<void> encrypt_in_place(std::uint32_t counter, oriel_signal::crypto::GcmInPlaceBuffer& buffer) const;
  // In place: `buffer` loses the tag on success. Error: Decrypt.
  NoiseResult<void> decrypt_in_place(std::uint32_t counter, oriel_signal::crypto::GcmInPlaceBuffer& buffer) const;

 private:
  std::unique_ptr<oriel_signal::crypto::TransportAead> aead_;
};

// The state of one handshake: hash h, chaining key ck, key k and the AEAD counter. Owned by
// one handshake task; not shared.
class NoiseState {
 public:
  static constexpr std::uint32_t kCounterLimit = 0xFFFFFFFFu;

  // h0 = the name zero-padded to 32 bytes when it fits, else SHA-256(name); ck = k = h0;
  // h = SHA-256(h0 || prologue). Never fails.
  static NoiseResult<NoiseState> create(ByteView protocol_name, ByteView prologue);

  // h = SHA-256(h || data).
  void mix_hash(ByteView data);
  // HKDF-SHA256 with ck as salt over the shared secret: ck, k = the two 32-byte halves of
  // the output; the counter restarts at 0.
  NoiseResult<void> mix_key(const Key32& shared_secret);
  // AES-256-GCM with h as associated data, then h mixes the ciphertext. The counter is
  // consumed even when the AEAD fails.
  NoiseResult<Bytes> encrypt(ByteView plaintext);
  NoiseResult<Bytes> decrypt(ByteView ciphertext);
  // The client-to-server cipher first, the server-to-client one second. The state is
  // unchanged.
  NoiseResult<std::pair<NoiseCipher, NoiseCipher>> split() const;

  const Key32& hash() const { return hash_; }
  const Key32& chaining_key() const { return chaining_key_; }
  const Key32& key() const { return key_; }
  std::uint32_t counter() const { return counter_; }
  // Test hook: starts the counter elsewhere (counter exhaustion).
  void set_counter_for_testing(std::uint32_t counter) { counter_ = counter; }

 private:
  NoiseState() = default;
  NoiseResult<std::uint32_t> take_counter();

  Key32 hash_{};
  Key32 chaining_key_{};
  Key32 key_{};
  std::uint32_t counter_ = 0;
};

}  // namespace oriel_noise
