#pragma once

// AES-256-GCM (NIST SP 800-38D, 96-bit nonce, 128-bit tag) as separate streaming steps:
// a counter-mode keystream with a 32-bit counter, a GHASH accumulator, and the tag step;
// and the precomputed key that carries the Noise transport's frames.

#include <cstdint>
#include <expected>
#include <memory>

#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/crypto/error.hpp"
#include "oriel_signal/crypto/provider.hpp"

struct evp_cipher_ctx_st;

namespace oriel_signal::crypto {

namespace detail {
struct EvpCipherCtxDeleter {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using EvpCipherCtx = std::unique_ptr<evp_cipher_ctx_st, EvpCipherCtxDeleter>;
}  // namespace detail

struct GcmSetup;

// AES-256 in counter mode with a 32-bit big-endian counter in the last 4 bytes of the
// counter block; the first 12 bytes never change. Owned by one caller.
class Aes256Ctr32 {
 public:
  // Keystream block i uses the counter value initial_counter + blocks_already_counted + i.
  Aes256Ctr32(const Key32& key, const Nonce12& nonce, std::uint32_t initial_counter,
              std::uint32_t blocks_already_counted = 0);
  Aes256Ctr32(Aes256Ctr32&&) noexcept;
  Aes256Ctr32& operator=(Aes256Ctr32&&) noexcept;
  ~Aes256Ctr32();

  // XORs `data` in place with the next keystream bytes; encrypts and decrypts alike. An
  // empty `data` (its pointer may be null) changes nothing.
  // Requesting blocks beyond the 32-bit counter stops the process ("end of keystream
  // reached").
  void process(MutableByteView data);

 private:
  friend std::expected<GcmSetup, error::Error> setup_gcm(ByteView, ByteView, ByteView);
  detail::EvpCipherCtx ecb_;
  std::array<std::uint8_t, 16> counter_block_{};
  std::uint32_t initial_counter_ = 0;
  std::uint32_t blocks_produced_ = 0;
  std::array<std::uint8_t, 16> buffered_{};
  std::size_t buffered_used_ = 16;
};

// GHASH of one message keyed by H, with the associated data already absorbed.
class GcmGhash {
 public:
  // `h` is AES-256(K, 0^16); `tag_mask` is E(K, J0).
  GcmGhash(const std::array<std::uint8_t, 16>& h, const Tag16& tag_mask, ByteView associated_data);

  // Absorbs ciphertext bytes, in pieces of any size; an empty piece (its pointer may be
  // null) changes nothing.
  void update(ByteView data);
  // The tag of everything absorbed so far (the accumulator itself is not changed).
  Tag16 finalize() const;

 private:
  void absorb_block(const std::uint8_t* block);

  std::uint64_t h_hi_ = 0, h_lo_ = 0;
  std::uint64_t y_hi_ = 0, y_lo_ = 0;
  std::array<std::uint8_t, 16> partial_{};
  std::size_t partial_len_ = 0;
  std::uint64_t aad_len_ = 0;
  std::uint64_t ct_len_ = 0;
  Tag16 tag_mask_{};
};

// The state of one GCM decryption after the ciphertext was absorbed.
class Aes256GcmDecryption {
 public:
  Aes256GcmDecryption(Aes256Ctr32 ctr, GcmGhash ghash)
      : ctr(std::move(ctr)), ghash(std::move(ghash)) {}
  // Success when `tag` is 16 bytes and equals the computed tag (constant time); otherwise
  // InvalidTag.
  std::expected<void, error::Error> verify_tag(ByteView tag) &&;

  Aes256Ctr32 ctr;
  GcmGhash ghash;
};

// The counter stream and GHASH of one message, both positioned for its first data byte.
struct GcmSetup {
  Aes256Ctr32 ctr;
  GcmGhash ghash;
};

// InvalidNonceSize when the nonce is not 12 bytes (checked first), then InvalidKeySize when
// the key is not 32 bytes.
std::expected<GcmSetup, error::Error> setup_gcm(ByteView key, ByteView nonce,
                                                ByteView associated_data);

// The key schedule and GHASH key of one 32-byte key, computed once. Read-only after
// creation, so one object serves several threads at once.
class Aes256GcmKey final : public TransportAead {
 public:
  // InvalidKeySize when the key is not 32 bytes.
  static std::expected<std::unique_ptr<Aes256GcmKey>, error::Error> create(ByteView key);
  ~Aes256GcmKey() override;

  ProviderResult<void> encrypt_in_place(const Nonce12& nonce, ByteView associated_data,
                                        GcmInPlaceBuffer& buffer) const override;
  ProviderResult<void> decrypt_in_place(const Nonce12& nonce, ByteView associated_data,
                                        GcmInPlaceBuffer& buffer) const override;

 private:
  Aes256GcmKey() = default;
  detail::EvpCipherCtx encrypt_template_;
  detail::EvpCipherCtx decrypt_template_;
};

}  // namespace oriel_signal::crypto
