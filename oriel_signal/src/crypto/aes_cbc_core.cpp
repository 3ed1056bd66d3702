/*
 * CBC encryption and decryption run on a per-thread OpenSSL context that is rekeyed for each
 * message. PKCS#7 padding is added before encrypting and checked after decrypting, so the cipher
 * itself only sees whole blocks.
 */
#include "aes_cbc_core.hpp"

#include <cstdlib>
#include <cstring>

#include "evp.hpp"

namespace oriel_signal::crypto::detail {

namespace {
EVP_CIPHER_CTX* keyed_cbc(const Key32& key, const Iv16& iv, bool encrypt) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(aes_256_cbc_cipher(), encrypt);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}
}  // namespace

void cbc_encrypt(const Key32& key, const Iv16& iv, ByteView plaintext, std::uint8_t* out) {
  const std::size_t n = plaintext.size();
  const std::size_t total = cbc_padded_size(n);
  // `out` may overlap the plaintext, hence memmove.
  if (n > 0) std::memmove(out, plaintext.data(), n);
  // Every pad byte holds the pad length: 20 bytes gain 12 bytes of value 12, and 16 bytes gain a
  // full block of 16s.
  std::memset(out + n, static_cast<int>(total - n), total - n);
  EVP_CIPHER_CTX* ctx = keyed_cbc(key, iv, true);
  if (!evp_update(ctx, out, out, total)) std::abort();
}

std::optional<std::size_t> cbc_decrypt_in_place(const Key32& key, const Iv16& iv,
                                                MutableByteView buffer) {
  const std::size_t n = buffer.size();
  if (n == 0 || n % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = keyed_cbc(key, iv, false);
  if (!evp_update(ctx, buffer.data(), buffer.data(), n)) std::abort();
  const std::uint8_t p = buffer[n - 1];
  if (p == 0 || p > 16) return std::nullopt;
  std::uint8_t diff = 0;
  // The differences are gathered over the whole pad, without stopping at the first mismatch.
  for (std::size_t i = n - p; i < n; ++i) diff |= static_cast<std::uint8_t>(buffer[i] ^ p);
  if (diff != 0) return std::nullopt;
  return n - p;
}

}  // namespace oriel_signal::crypto::detail
