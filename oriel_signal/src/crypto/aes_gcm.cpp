/*
 * AES-256-GCM is provided in two forms. For streaming, setup_gcm derives the hash key and tag mask
 * from the key and nonce and returns a counter-mode cipher paired with a GHASH state; ciphertext
 * goes through the hash in pieces of any size, and the tag is computed at the end. For whole
 * messages, Aes256GcmKey holds one keyed OpenSSL context per direction and copies it for each
 * call, which avoids repeating the key setup.
 */
#include "oriel_signal/crypto/aes_gcm.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "evp.hpp"

namespace oriel_signal::crypto {

namespace {

detail::EvpCipherCtx keyed_ecb(const std::uint8_t* key) {
  detail::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), detail::aes_256_ecb_cipher(), nullptr, key, nullptr) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// `n` must be a multiple of 16, as padding is off and a partial block would stay inside the
// context. `out` may equal `in`.
void ecb_blocks(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  if (!detail::evp_update(ctx, out, in, n)) std::abort();
}

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

[[noreturn]] void end_of_keystream() {
  std::fputs("end of keystream reached\n", stderr);
  std::abort();
}

}  // namespace

// ---- Aes256Ctr32 ----

Aes256Ctr32::Aes256Ctr32(const Key32& key, const Nonce12& nonce, std::uint32_t initial_counter,
                         std::uint32_t blocks_already_counted)
    : ecb_(keyed_ecb(key.data())),
      initial_counter_(initial_counter),
      blocks_produced_(blocks_already_counted) {
  // Only these 12 bytes are used as the block prefix; each block gets its own big-endian counter
  // in the last four bytes.
  std::memcpy(counter_block_.data(), nonce.data(), 12);
}

Aes256Ctr32::Aes256Ctr32(Aes256Ctr32&&) noexcept = default;
Aes256Ctr32& Aes256Ctr32::operator=(Aes256Ctr32&&) noexcept = default;
Aes256Ctr32::~Aes256Ctr32() {
  OPENSSL_cleanse(buffered_.data(), buffered_.size());
}

// XORs keystream into `data`, so the same call encrypts and decrypts. Leftover keystream from the
// previous call is used first, which makes the result independent of how the message is split.
// With nothing left over, 20 bytes take one whole block and 4 bytes of a second, and the next call
// starts at byte 4 of that second block.
void Aes256Ctr32::process(MutableByteView data) {
  const std::size_t n = data.size();
  if (n == 0) return;
  std::size_t i = 0;
  while (buffered_used_ < 16 && i < n) data[i++] ^= buffered_[buffered_used_++];
  if (i == n) return;

  std::size_t whole = (n - i) / 16;
  const std::size_t tail = (n - i) % 16;
  const std::uint64_t needed = static_cast<std::uint64_t>(whole) + (tail != 0 ? 1 : 0);
  // The limit is checked before more blocks are made, because a wrapped 32-bit counter would
  // repeat keystream under the same nonce.
  if (needed > std::uint64_t{0xFFFFFFFF} - blocks_produced_) end_of_keystream();

  // Counter blocks are encrypted up to 64 at a time, 1024 bytes per cipher call, to cut the call
  // overhead.
  constexpr std::size_t kBatch = 64;
  std::uint8_t counters[kBatch * 16];
  std::uint8_t stream[kBatch * 16];
  while (whole > 0) {
    const std::size_t m = std::min(whole, kBatch);
    for (std::size_t j = 0; j < m; ++j) {
      std::memcpy(counters + j * 16, counter_block_.data(), 12);
      store_be32(counters + j * 16 + 12,
                 initial_counter_ + blocks_produced_ + static_cast<std::uint32_t>(j));
    }
    ecb_blocks(ecb_.get(), stream, counters, m * 16);
    for (std::size_t k = 0; k < m * 16; ++k) data[i + k] ^= stream[k];
    i += m * 16;
    blocks_produced_ += static_cast<std::uint32_t>(m);
    whole -= m;
  }
  if (tail != 0) {
    std::uint8_t block[16];
    std::memcpy(block, counter_block_.data(), 12);
    store_be32(block + 12, initial_counter_ + blocks_produced_);
    // The last block's keystream goes into `buffered_` so that its unused 16 - tail bytes survive
    // for the next call.
    ecb_blocks(ecb_.get(), buffered_.data(), block, 16);
    ++blocks_produced_;
    for (std::size_t k = 0; k < tail; ++k) data[i + k] ^= buffered_[k];
    buffered_used_ = tail;
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

// ---- GcmGhash ----

GcmGhash::GcmGhash(const std::array<std::uint8_t, 16>& h, const Tag16& tag_mask,
                   ByteView associated_data)
    : h_hi_(load_be64(h.data())), h_lo_(load_be64(h.data() + 8)), tag_mask_(tag_mask) {
  // Associated data is absorbed at once and zero-padded to a block boundary, so 20 bytes become
  // two blocks, the second with 12 zero bytes. Ciphertext then starts on a fresh block.
  const std::size_t whole = associated_data.size() / 16 * 16;
  for (std::size_t i = 0; i < whole; i += 16) absorb_block(associated_data.data() + i);
  if (whole < associated_data.size()) {
    std::uint8_t last[16] = {};
    std::memcpy(last, associated_data.data() + whole, associated_data.size() - whole);
    absorb_block(last);
  }
  aad_len_ = associated_data.size();
}

void GcmGhash::absorb_block(const std::uint8_t* block) {
  // Y = (Y xor X) * H in GF(2^128), bit-reflected as SP 800-38D defines it; constant time.
  const std::uint64_t x_hi = y_hi_ ^ load_be64(block);
  const std::uint64_t x_lo = y_lo_ ^ load_be64(block + 8);
  std::uint64_t z_hi = 0, z_lo = 0;
  std::uint64_t v_hi = h_hi_, v_lo = h_lo_;
  for (int i = 0; i < 128; ++i) {
    // Bits are taken from the most significant end, as the top bit of the first byte is the
    // coefficient of x^0.
    const std::uint64_t bit = i < 64 ? (x_hi >> (63 - i)) & 1 : (x_lo >> (127 - i)) & 1;
    // The mask is all ones for a set bit and zero otherwise, so V is added without a branch.
    const std::uint64_t mask = 0 - bit;
    z_hi ^= v_hi & mask;
    z_lo ^= v_lo & mask;
    const std::uint64_t lsb = 0 - (v_lo & 1);
    v_lo = (v_lo >> 1) | (v_hi << 63);
    // Multiplying V by x is a right shift in this bit order. A bit that falls off the low end is
    // x^128, which reduces to x^7 + x^2 + x + 1, the pattern 0xE1 in the top byte.
    v_hi = (v_hi >> 1) ^ (std::uint64_t{0xE1} << 56 & lsb);
  }
  y_hi_ = z_hi;
  y_lo_ = z_lo;
}

// Absorbs ciphertext in pieces, keeping fewer than 16 bytes in `partial_` between calls. With 10
// bytes held and 30 arriving, 6 complete the held block, 16 are absorbed directly and 8 are kept.
void GcmGhash::update(ByteView data) {
  // An empty piece may carry no pointer at all; it changes nothing.
  if (data.empty()) return;
  std::size_t i = 0;
  if (partial_len_ > 0) {
    const std::size_t take = std::min<std::size_t>(16 - partial_len_, data.size());
    std::memcpy(partial_.data() + partial_len_, data.data(), take);
    partial_len_ += take;
    i = take;
    if (partial_len_ == 16) {
      absorb_block(partial_.data());
      partial_len_ = 0;
    }
  }
  // If the held block is still not full, the piece was used up above and must not be copied over
  // it.
  if (partial_len_ == 0) {
    for (; i + 16 <= data.size(); i += 16) absorb_block(data.data() + i);
    const std::size_t rest = data.size() - i;
    if (rest > 0) std::memcpy(partial_.data(), data.data() + i, rest);
    partial_len_ = rest;
  }
  ct_len_ += data.size();
}

// Works on a copy, so the running state is unchanged and more data may still follow.
Tag16 GcmGhash::finalize() const {
  GcmGhash g = *this;
  if (g.partial_len_ > 0) {
    std::uint8_t last[16] = {};
    std::memcpy(last, g.partial_.data(), g.partial_len_);
    g.absorb_block(last);
  }
  std::uint8_t lengths[16];
  // The closing block holds both lengths in bits, associated data first, which is why the byte
  // counts are multiplied by 8.
  store_be64(lengths, aad_len_ * 8);
  store_be64(lengths + 8, ct_len_ * 8);
  g.absorb_block(lengths);
  Tag16 tag;
  store_be64(tag.data(), g.y_hi_);
  store_be64(tag.data() + 8, g.y_lo_);
  for (int k = 0; k < 16; ++k) tag[k] ^= tag_mask_[k];
  return tag;
}

std::expected<void, error::Error> Aes256GcmDecryption::verify_tag(ByteView tag) && {
  if (tag.size() != 16) return std::unexpected(error::Error(error::Error::Kind::InvalidTag));
  const Tag16 computed = ghash.finalize();
  // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not show
  // how much of a tag matched.
  if (CRYPTO_memcmp(computed.data(), tag.data(), 16) != 0) {
    return std::unexpected(error::Error(error::Error::Kind::InvalidTag));
  }
  return {};
}

// The nonce is checked before the key, so when both are wrong the caller sees InvalidNonceSize.
std::expected<GcmSetup, error::Error> setup_gcm(ByteView key, ByteView nonce,
                                                ByteView associated_data) {
  using error::Error;
  if (nonce.size() != 12) return std::unexpected(Error(Error::Kind::InvalidNonceSize));
  if (key.size() != 32) return std::unexpected(Error(Error::Kind::InvalidKeySize));
  Key32 k;
  std::memcpy(k.data(), key.data(), 32);
  Nonce12 n;
  std::memcpy(n.data(), nonce.data(), 12);
  // Counter value 0 counts as used, so the first block is J0 = nonce || 00000001.
  Aes256Ctr32 ctr(k, n, 0, 1);
  OPENSSL_cleanse(k.data(), k.size());
  std::array<std::uint8_t, 16> h{};
  // The hash key is the encryption of the all-zero block. It goes straight through the ECB
  // context, so the counter does not move.
  ecb_blocks(ctr.ecb_.get(), h.data(), h.data(), 16);
  Tag16 mask{};
  // Running the cipher over zeros yields the raw keystream of counter 1, the tag mask. This must
  // come before any message data, which then starts at counter 2.
  ctr.process(mask);
  GcmGhash ghash(h, mask, associated_data);
  OPENSSL_cleanse(h.data(), h.size());
  return GcmSetup{std::move(ctr), std::move(ghash)};
}

// ---- Aes256GcmKey ----

std::expected<std::unique_ptr<Aes256GcmKey>, error::Error> Aes256GcmKey::create(ByteView key) {
  if (key.size() != 32) {
    return std::unexpected(error::Error(error::Error::Kind::InvalidKeySize));
  }
  std::unique_ptr<Aes256GcmKey> k(new Aes256GcmKey());
  // Pass 0 builds the decrypting template and pass 1 the encrypting one. No nonce is set here, as
  // it differs for each message.
  for (int enc = 0; enc < 2; ++enc) {
    detail::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), detail::aes_256_gcm_cipher(), nullptr, key.data(),
                                  nullptr, enc) != 1) {
      std::abort();
    }
    (enc ? k->encrypt_template_ : k->decrypt_template_) = std::move(ctx);
  }
  return k;
}

Aes256GcmKey::~Aes256GcmKey() = default;

namespace {
// A working copy of a keyed template for the calling thread.
EVP_CIPHER_CTX* working_copy(const detail::EvpCipherCtx& tmpl) {
  // The thread has a single working context for all keys and both directions, so the returned
  // pointer is good only until the next call on that thread. The copy overwrites whatever the last
  // message left behind.
  thread_local detail::EvpCipherCtx work(EVP_CIPHER_CTX_new());
  if (!work || EVP_CIPHER_CTX_copy(work.get(), tmpl.get()) != 1) std::abort();
  return work.get();
}
}  // namespace

ProviderResult<void> Aes256GcmKey::encrypt_in_place(const Nonce12& nonce,
                                                    ByteView associated_data,
                                                    GcmInPlaceBuffer& buffer) const {
  return detail::gcm_encrypt_buffer(working_copy(encrypt_template_), nonce, associated_data,
                                    buffer);
}

ProviderResult<void> Aes256GcmKey::decrypt_in_place(const Nonce12& nonce,
                                                    ByteView associated_data,
                                                    GcmInPlaceBuffer& buffer) const {
  // The buffer must at least hold the 16-byte tag; exactly 16 bytes means an empty message.
  if (buffer.len() < 16) return std::unexpected(CryptoProviderError::BadInput);
  return detail::gcm_decrypt_buffer(working_copy(decrypt_template_), nonce, associated_data,
                                    buffer);
}

}  // namespace oriel_signal::crypto
