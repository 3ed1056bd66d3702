/*
 * Holds the symmetric side of a Noise handshake: a chaining key, an encryption key, a running hash
 * and a message counter. Key agreements go in through mix_key and public data through mix_hash,
 * while encrypt and decrypt authenticate the hash and then add the ciphertext to it. Both peers
 * must therefore make matching calls in the same order, or the next tag check fails. At the end,
 * split turns the chaining key into two transport ciphers, whose counters are managed by the
 * caller.
 */
#include "oriel_noise/noise_state.hpp"

#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "oriel_signal/crypto/hkdf.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_noise {

namespace crypto = oriel_signal::crypto;

namespace {

// The provider's error as a cause in the error chain.
class ProviderCause : public oriel_core::Error {
 public:
  explicit ProviderCause(crypto::CryptoProviderError e) : oriel_core::Error(std::string(crypto::message(e))) {}
};

// SHA-256 over `a` then `b`, without joining them.
Key32 sha256_two(ByteView a, ByteView b) {
  Key32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  // A digest failure throws instead of returning an error, so mix_hash has no result for callers
  // to check.
  if (!ok) throw std::bad_alloc();
  return out;
}

// HKDF-SHA256 with `salt` over `ikm`, empty info, 64 bytes of output.
NoiseResult<std::array<std::uint8_t, 64>> hkdf64(const Key32& salt, ByteView ikm) {
  std::array<std::uint8_t, 64> okm{};
  if (!crypto::hkdf_sha256_into(ikm, ByteView(salt), {}, okm)) {
    return std::unexpected(NoiseError::hkdf_expand_failed());
  }
  return okm;
}

}  // namespace

NoiseError NoiseError::invalid_pattern_length(std::size_t expected, std::size_t got) {
  return NoiseError(Kind::InvalidPatternLength, fmt::format("invalid pattern length: expected {}, got {}", expected, got));
}
NoiseError NoiseError::encrypt(crypto::CryptoProviderError source) {
  NoiseError e(Kind::Encrypt, "AES-GCM encryption failed");
  e.set_cause(std::make_shared<const ProviderCause>(source));
  // Kept beside the cause so that the provider's error value can be read without walking the error
  // chain.
  e.provider_error_ = source;
  return e;
}
NoiseError NoiseError::decrypt(crypto::CryptoProviderError source) {
  NoiseError e(Kind::Decrypt, "AES-GCM decryption failed");
  e.set_cause(std::make_shared<const ProviderCause>(source));
  e.provider_error_ = source;
  return e;
}
NoiseError NoiseError::ciphertext_too_short() {
  return NoiseError(Kind::CiphertextTooShort, "ciphertext too short to contain authentication tag");
}
NoiseError NoiseError::hkdf_expand_failed() { return NoiseError(Kind::HkdfExpandFailed, "HKDF expansion failed"); }
NoiseError NoiseError::invalid_key_length(std::string_view name, std::size_t expected, std::size_t got) {
  return NoiseError(Kind::InvalidKeyLength,
                    fmt::format("invalid key length for {}: expected {}, got {}", name, expected, got));
}
NoiseError NoiseError::counter_exhausted() {
  return NoiseError(Kind::CounterExhausted, "counter exhausted: nonce would be reused after 2^32 messages");
}

// Eight zero bytes, then the counter in big-endian order: counter 258 gives 0, 0, 1, 2 in the last
// four bytes.
Nonce12 make_nonce(std::uint32_t counter) {
  Nonce12 nonce{};
  nonce[8] = static_cast<std::uint8_t>(counter >> 24);
  nonce[9] = static_cast<std::uint8_t>(counter >> 16);
  nonce[10] = static_cast<std::uint8_t>(counter >> 8);
  nonce[11] = static_cast<std::uint8_t>(counter);
  return nonce;
}

// The counter comes from the caller, who must not use one twice with the same cipher: a repeated
// nonce breaks AES-GCM. The 16 extra bytes reserved are for the tag, so appending it need not
// reallocate.
NoiseResult<Bytes> NoiseCipher::encrypt_with_counter(std::uint32_t counter, ByteView plaintext) const {
  Bytes buffer;
  buffer.reserve(plaintext.size() + 16);
  buffer.assign(plaintext.begin(), plaintext.end());
  crypto::VectorGcmBuffer view(buffer);
  if (auto r = encrypt_in_place(counter, view); !r) return std::unexpected(r.error());
  return buffer;
}

NoiseResult<void> NoiseCipher::encrypt_in_place(std::uint32_t counter, crypto::GcmInPlaceBuffer& buffer) const {
  // Transport messages carry no associated data; the empty argument must match in
  // decrypt_in_place.
  if (auto r = aead_->encrypt_in_place(make_nonce(counter), {}, buffer); !r) {
    return std::unexpected(NoiseError::encrypt(r.error()));
  }
  return {};
}

NoiseResult<void> NoiseCipher::decrypt_in_place(std::uint32_t counter, crypto::GcmInPlaceBuffer& buffer) const {
  if (auto r = aead_->decrypt_in_place(make_nonce(counter), {}, buffer); !r) {
    return std::unexpected(NoiseError::decrypt(r.error()));
  }
  return {};
}

NoiseResult<NoiseState> NoiseState::create(ByteView protocol_name, ByteView prologue) {
  NoiseState s;
  Key32 h0{};
  // A name of up to 32 bytes is used as it is, padded with zeros; from 33 bytes on its SHA-256
  // takes its place.
  if (protocol_name.size() <= h0.size()) {
    if (!protocol_name.empty()) std::memcpy(h0.data(), protocol_name.data(), protocol_name.size());
  } else {
    h0 = crypto::sha256(protocol_name);
  }
  s.chaining_key_ = h0;
  // This starting key comes from the public protocol name, so encryption hides nothing until
  // mix_key has run.
  s.key_ = h0;
  // The prologue is not sent, yet both sides must supply the same one: a difference changes the
  // hash and makes the first decryption fail.
  s.hash_ = sha256_two(h0, prologue);
  return s;
}

void NoiseState::mix_hash(ByteView data) { hash_ = sha256_two(hash_, data); }

NoiseResult<void> NoiseState::mix_key(const Key32& shared_secret) {
  counter_ = 0;
  auto okm = hkdf64(chaining_key_, shared_secret);
  if (!okm) return std::unexpected(okm.error());
  // The first half of the output carries the chain on to the next agreement; the second becomes
  // the encryption key.
  std::memcpy(chaining_key_.data(), okm->data(), 32);
  std::memcpy(key_.data(), okm->data() + 32, 32);
  crypto::secure_zero(*okm);
  return {};
}

NoiseResult<std::uint32_t> NoiseState::take_counter() {
  // Tested before the increment, so the counter cannot wrap and repeat a nonce. At the limit,
  // calls keep failing until mix_key starts a new key.
  if (counter_ == kCounterLimit) return std::unexpected(NoiseError::counter_exhausted());
  return counter_++;
}

NoiseResult<Bytes> NoiseState::encrypt(ByteView plaintext) {
  auto n = take_counter();
  if (!n) return std::unexpected(n.error());
  Bytes out;
  out.reserve(plaintext.size() + 16);
  if (auto r = crypto::provider().aes_256_gcm_encrypt(key_, make_nonce(*n), hash_, plaintext, out); !r) {
    return std::unexpected(NoiseError::encrypt(r.error()));
  }
  // Mixed in only after sealing, since the hash used as associated data cannot cover its own
  // ciphertext. The tag is part of what is hashed.
  mix_hash(out);
  return out;
}

NoiseResult<Bytes> NoiseState::decrypt(ByteView ciphertext) {
  auto n = take_counter();
  if (!n) return std::unexpected(n.error());
  Bytes out;
  // Guards the unsigned subtraction: 40 bytes reserve 24, while 10 bytes reserve 0 instead of
  // wrapping to a huge size.
  out.reserve(ciphertext.size() > 16 ? ciphertext.size() - 16 : 0);
  // On failure the counter has already advanced but the hash has not, so the state no longer
  // matches the peer's and the handshake has to be abandoned.
  if (auto r = crypto::provider().aes_256_gcm_decrypt(key_, make_nonce(*n), hash_, ciphertext, out); !r) {
    return std::unexpected(NoiseError::decrypt(r.error()));
  }
  // Hashes the ciphertext, not the plaintext, to arrive at the same hash as the sender.
  mix_hash(ciphertext);
  return out;
}

// Uses the chaining key alone and changes nothing, so it should be called only after the last key
// agreement has been mixed in.
NoiseResult<std::pair<NoiseCipher, NoiseCipher>> NoiseState::split() const {
  auto okm = hkdf64(chaining_key_, {});
  if (!okm) return std::unexpected(okm.error());
  Key32 first{}, second{};
  std::memcpy(first.data(), okm->data(), 32);
  std::memcpy(second.data(), okm->data() + 32, 32);
  crypto::secure_zero(*okm);
  auto a = crypto::provider().transport_aead(first);
  auto b = crypto::provider().transport_aead(second);
  // Both keys are wiped before either result is checked, so the error returns are covered as well.
  crypto::secure_zero(first);
  crypto::secure_zero(second);
  if (!a) return std::unexpected(NoiseError::encrypt(a.error()));
  if (!b) return std::unexpected(NoiseError::encrypt(b.error()));
  return std::pair<NoiseCipher, NoiseCipher>(NoiseCipher(std::move(*a)), NoiseCipher(std::move(*b)));
}

}  // namespace oriel_noise
