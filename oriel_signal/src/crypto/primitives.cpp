/*
 * Wraps OpenSSL and libsodium for digests, password stretching, AES-CTR, random bytes, wiping and
 * comparison. Digest, PBKDF2 and cipher failures abort the process, since these functions have no
 * error result. The libsodium calls for hashing and random bytes are preceded by ensure_sodium.
 */
#include "oriel_signal/crypto/primitives.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>

#include "evp.hpp"

namespace oriel_signal::crypto {

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> evp_digest(const char* name, ByteView data) {
  // The fetched digest is kept per value of N, not per name: a second algorithm with the same
  // output size would silently get the first one's digest.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::abort();
  }
  return out;
}
}  // namespace

std::array<std::uint8_t, 20> sha1(ByteView data) { return evp_digest<20>("SHA1", data); }

std::array<std::uint8_t, 32> sha256(ByteView data) {
  detail::ensure_sodium();
  std::array<std::uint8_t, 32> out;
  // An empty view may hold a null pointer, so out stands in as the source; with length 0 nothing
  // is read from it.
  crypto_hash_sha256(out.data(), data.empty() ? out.data() : data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
  detail::ensure_sodium();
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512(out.data(), data.empty() ? out.data() : data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 16> md5(ByteView data) { return evp_digest<16>("MD5", data); }

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                        MutableByteView out) {
  // The range checks come first in the chain, so the casts to int below cannot change a value.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX ||
      iterations > INT_MAX ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations),
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    std::abort();
  }
}

void aes_256_ctr128_xor(const Key32& key, const Iv16& counter_block, MutableByteView data) {
  EVP_CIPHER_CTX* ctx = detail::thread_cipher_ctx(detail::aes_256_ctr_cipher(), true);
  // The null cipher keeps the one already set on the context. The keystream restarts at
  // counter_block on each call, so a caller splitting a stream must advance the counter itself, by
  // 2 after 32 bytes.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), counter_block.data(), 1) != 1 ||
      !detail::evp_update(ctx, data.data(), data.data(), data.size())) {
    std::abort();
  }
}

void random_bytes(MutableByteView out) {
  if (out.empty()) return;
  detail::ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void secure_zero(MutableByteView bytes) {
  // OPENSSL_cleanse is not optimised away, as a memset on a dying buffer can be.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_eq(ByteView a, ByteView b) {
  // A length difference returns early; the constant-time property covers the contents alone.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace oriel_signal::crypto
