/*
 * Implements the default crypto provider: AES-256 in CBC and GCM mode, HMAC-SHA256 and X25519. A
 * GCM operation first puts the key on a cipher context in keyed_gcm, then gcm_start adds the nonce
 * and associated data, and gcm_seal or gcm_open runs the data and handles the 16-byte tag. The
 * detail functions take raw pointers or a GcmInPlaceBuffer, while the provider methods manage the
 * output vectors and their rollback. HMAC and key agreement are also free functions, which the
 * provider methods forward to.
 */
#include "oriel_signal/crypto/provider.hpp"

#include <sodium.h>

#include <climits>
#include <cstring>

#include "evp.hpp"
#include "oriel_signal/crypto/aes_gcm.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "aes_cbc_core.hpp"

namespace oriel_signal::crypto {

using detail::aes_256_gcm_cipher;
using detail::thread_cipher_ctx;

std::string_view message(CryptoProviderError e) {
  switch (e) {
    case CryptoProviderError::BadInput:
      return "bad key/iv/nonce size or malformed input";
    case CryptoProviderError::AuthFailed:
      return "authentication tag verification failed";
    case CryptoProviderError::BackendFailed:
      return "provider backend reported failure";
  }
  // Reached only by a value outside the enumerators; it reads as a backend failure.
  return "provider backend reported failure";
}

namespace detail {

// EVP takes lengths as int, so larger inputs are fed in steps of at most kEvpChunk bytes. A null
// out marks associated data: it stays null while the input pointer moves on. With n equal to 0
// nothing is called and the result is true.
bool evp_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  while (n > 0) {
    const std::size_t step = n < kEvpChunk ? n : kEvpChunk;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(step)) != 1) return false;
    if (out != nullptr) out += outl;
    in += step;
    n -= step;
  }
  return true;
}

bool gcm_start(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, ByteView associated_data) {
  // Null cipher and key with direction -1 leave those three as they are on the context and replace
  // the nonce alone. The context must therefore have been keyed before, and one keyed context can
  // serve several messages with different nonces.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
  return associated_data.empty() ||
         evp_update(ctx, nullptr, associated_data.data(), associated_data.size());
}

// Encrypts n bytes in place and writes 16 tag bytes to `tag`. The order is fixed by GCM: nonce,
// associated data, data, final, and only then can the tag be read. On an error the data may
// already be partly encrypted.
ProviderResult<void> gcm_seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce,
                              ByteView associated_data, std::uint8_t* data, std::size_t n,
                              std::uint8_t* tag) {
  if (!gcm_start(ctx, nonce, associated_data) || !evp_update(ctx, data, data, n)) {
    return std::unexpected(CryptoProviderError::BadInput);
  }
  int outl = 0;
  // EVP wants an output pointer for the final call, but GCM has no padding and writes nothing
  // here.
  std::uint8_t rest[16];
  if (EVP_CipherFinal_ex(ctx, rest, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
    return std::unexpected(CryptoProviderError::BadInput);
  }
  return {};
}

// Decrypts n bytes from `in` to `out` (which may be equal) and checks `tag` (constant time
// inside EVP).
ProviderResult<void> gcm_open(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce,
                              ByteView associated_data, const std::uint8_t* in,
                              std::uint8_t* out, std::size_t n, const std::uint8_t* tag) {
  // The plaintext reaches `out` before the tag has been checked, so a caller must not use it until
  // this function has succeeded.
  if (!gcm_start(ctx, nonce, associated_data) || !evp_update(ctx, out, in, n)) {
    return std::unexpected(CryptoProviderError::BadInput);
  }
  std::uint8_t tag_copy[16];
  // The control call takes a non-const pointer, hence the copy of the const tag.
  std::memcpy(tag_copy, tag, 16);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag_copy) != 1) {
    return std::unexpected(CryptoProviderError::BadInput);
  }
  int outl = 0;
  std::uint8_t rest[16];
  // The tag is compared in this final call, so a failure here, unlike those above, is reported as
  // AuthFailed.
  if (EVP_CipherFinal_ex(ctx, rest, &outl) != 1) {
    return std::unexpected(CryptoProviderError::AuthFailed);
  }
  return {};
}

namespace {
// Loads the key and direction without a nonce, which gcm_start supplies later. Returns null if EVP
// rejects the setup, so callers must check before use.
EVP_CIPHER_CTX* keyed_gcm(const Key32& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(aes_256_gcm_cipher(), encrypt);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}
}  // namespace

ProviderResult<void> gcm_encrypt_buffer(EVP_CIPHER_CTX* ctx, const Nonce12& nonce,
                                        ByteView associated_data, GcmInPlaceBuffer& buffer) {
  const std::size_t n = buffer.len();
  std::uint8_t tag[16];
  // The tag goes to a local array first because the buffer has no room for it until it has grown.
  auto sealed = gcm_seal(ctx, nonce.data(), associated_data, buffer.as_mut_slice().data(), n, tag);
  if (!sealed) return sealed;
  buffer.resize(n + 16, 0);
  // The slice is fetched again since growing may have moved the storage. For n = 5 it must now
  // hold 21 bytes, with the tag at offsets 5 to 20; the size check keeps the copy from running
  // past a buffer that did not grow.
  auto region = buffer.as_mut_slice();
  if (region.size() != n + 16) return std::unexpected(CryptoProviderError::BadInput);
  std::memcpy(region.data() + n, tag, 16);
  return {};
}

ProviderResult<void> gcm_decrypt_buffer(EVP_CIPHER_CTX* ctx, const Nonce12& nonce,
                                        ByteView associated_data, GcmInPlaceBuffer& buffer) {
  const std::size_t n = buffer.len();
  // Without this check n - 16 would wrap around to a huge length.
  if (n < 16) return std::unexpected(CryptoProviderError::BadInput);
  auto region = buffer.as_mut_slice();
  std::uint8_t tag[16];
  std::memcpy(tag, region.data() + n - 16, 16);
  auto opened =
      gcm_open(ctx, nonce.data(), associated_data, region.data(), region.data(), n - 16, tag);
  if (!opened) return opened;
  // The tag bytes are cut off only after they have matched; 21 bytes in leave 5 bytes of
  // plaintext.
  buffer.truncate(n - 16);
  return {};
}

}  // namespace detail

ProviderResult<void> DefaultCryptoProvider::aes_256_cbc_encrypt(const Key32& key, const Iv16& iv,
                                                                ByteView plaintext,
                                                                Bytes& out) const {
  const std::size_t old = out.size();
  // Output is appended behind what out already holds. The resize may move the storage, so
  // plaintext must not be a view into out.
  out.resize(old + detail::cbc_padded_size(plaintext.size()));
  detail::cbc_encrypt(key, iv, plaintext, out.data() + old);
  return {};
}

ProviderResult<void> DefaultCryptoProvider::aes_256_cbc_decrypt(const Key32& key, const Iv16& iv,
                                                                ByteView ciphertext,
                                                                Bytes& out) const {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
    return std::unexpected(CryptoProviderError::BadInput);
  }
  // Unlike encryption, which appends, this replaces the contents of out. The ciphertext is copied
  // there and then decrypted in place.
  out.assign(ciphertext.begin(), ciphertext.end());
  return aes_256_cbc_decrypt_in_place(key, iv, out);
}

ProviderResult<void> DefaultCryptoProvider::aes_256_cbc_decrypt_in_place(const Key32& key,
                                                                         const Iv16& iv,
                                                                         Bytes& buffer) const {
  auto plain_len = detail::cbc_decrypt_in_place(key, iv, buffer);
  if (!plain_len) return std::unexpected(CryptoProviderError::BadInput);
  // The decrypted text may be shorter than the ciphertext, so the buffer is cut to the length
  // reported.
  buffer.resize(*plain_len);
  return {};
}

ProviderResult<void> DefaultCryptoProvider::aes_256_gcm_encrypt(const Key32& key,
                                                                const Nonce12& nonce,
                                                                ByteView associated_data,
                                                                ByteView plaintext,
                                                                Bytes& out) const {
  EVP_CIPHER_CTX* ctx = detail::keyed_gcm(key, true);
  if (ctx == nullptr) return std::unexpected(CryptoProviderError::BadInput);
  const std::size_t old = out.size();
  // Reserving the final size up front means one allocation at most for the two steps below. With
  // 10 bytes in out and 20 of plaintext, out grows to 46: ciphertext from offset 10, tag from
  // offset 30.
  out.reserve(old + plaintext.size() + 16);
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(old + plaintext.size() + 16);
  auto sealed = detail::gcm_seal(ctx, nonce.data(), associated_data, out.data() + old,
                                 plaintext.size(), out.data() + old + plaintext.size());
  // On failure the earlier contents of out remain and the half-made message is dropped.
  if (!sealed) out.resize(old);
  return sealed;
}

ProviderResult<void> DefaultCryptoProvider::aes_256_gcm_decrypt(const Key32& key,
                                                                const Nonce12& nonce,
                                                                ByteView associated_data,
                                                                ByteView ciphertext_and_tag,
                                                                Bytes& out) const {
  if (ciphertext_and_tag.size() < 16) return std::unexpected(CryptoProviderError::BadInput);
  EVP_CIPHER_CTX* ctx = detail::keyed_gcm(key, false);
  if (ctx == nullptr) return std::unexpected(CryptoProviderError::BadInput);
  const std::size_t n = ciphertext_and_tag.size() - 16;
  // The plaintext is produced behind out's old end and dropped again unless the tag
  // matches, so out only ever gains authenticated plaintext.
  const std::size_t old = out.size();
  out.resize(old + n);
  auto opened = detail::gcm_open(ctx, nonce.data(), associated_data, ciphertext_and_tag.data(),
                                 out.data() + old, n, ciphertext_and_tag.data() + n);
  if (!opened) {
    // Shrinking a vector leaves the old bytes in its capacity, so the rejected plaintext is wiped
    // before the resize.
    secure_zero(MutableByteView(out.data() + old, n));
    out.resize(old);
  }
  return opened;
}

// Computes one MAC over the parts as if they were joined, without separators or lengths: "ab" then
// "c" gives the same result as "a" then "bc". Callers that need the boundaries to count must
// encode them in the parts.
Mac32 hmac_sha256_parts(ByteView key, std::span<const ByteView> parts) {
  detail::ensure_sodium();
  // libsodium declares its pointers non-null even for empty inputs.
  static constexpr std::uint8_t kNone[1] = {0};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? kNone : key.data(), key.size());
  for (ByteView p : parts) {
    if (!p.empty()) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  }
  Mac32 mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The state is derived from the key, so it is wiped before the stack frame is left.
  sodium_memzero(&st, sizeof st);
  return mac;
}

Mac32 DefaultCryptoProvider::hmac_sha256(ByteView key, ByteView data) const {
  const ByteView parts[] = {data};
  return hmac_sha256_parts(key, parts);
}

Mac32 DefaultCryptoProvider::hmac_sha256_two_part(ByteView key, ByteView first,
                                                  ByteView second) const {
  const ByteView parts[] = {first, second};
  return hmac_sha256_parts(key, parts);
}

Key32 x25519_agreement(const Key32& private_key, const Key32& public_key) {
  detail::ensure_sodium();
  Key32 scalar = private_key;
  // Clamps a copy of the scalar as X25519 requires: the low three bits and the top bit are cleared
  // and bit 254 is set. A last byte of 0xFF becomes 0x3F and then 0x7F. The caller's key stays
  // unchanged.
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
  Key32 shared{};
  // A failure here only reports an all-zero result, which is returned as it is.
  if (crypto_scalarmult(shared.data(), scalar.data(), public_key.data()) != 0) {
  }
  sodium_memzero(scalar.data(), scalar.size());
  return shared;
}

ProviderResult<Key32> DefaultCryptoProvider::x25519_agreement(const Key32& private_key,
                                                              const Key32& public_key) const {
  // The qualifier selects the free function; the bare name would find this member and recurse.
  return crypto::x25519_agreement(private_key, public_key);
}

ProviderResult<void> DefaultCryptoProvider::aes_256_gcm_encrypt_in_place(
    const Key32& key, const Nonce12& nonce, ByteView associated_data,
    GcmInPlaceBuffer& buffer) const {
  EVP_CIPHER_CTX* ctx = detail::keyed_gcm(key, true);
  if (ctx == nullptr) return std::unexpected(CryptoProviderError::BadInput);
  return detail::gcm_encrypt_buffer(ctx, nonce, associated_data, buffer);
}

ProviderResult<void> DefaultCryptoProvider::aes_256_gcm_decrypt_in_place(
    const Key32& key, const Nonce12& nonce, ByteView associated_data,
    GcmInPlaceBuffer& buffer) const {
  // Checked here as well as in gcm_decrypt_buffer, so that a short buffer is refused before a key
  // is set up.
  if (buffer.len() < 16) return std::unexpected(CryptoProviderError::BadInput);
  EVP_CIPHER_CTX* ctx = detail::keyed_gcm(key, false);
  if (ctx == nullptr) return std::unexpected(CryptoProviderError::BadInput);
  return detail::gcm_decrypt_buffer(ctx, nonce, associated_data, buffer);
}

ProviderResult<std::unique_ptr<TransportAead>> DefaultCryptoProvider::transport_aead(
    const Key32& key) const {
  auto k = Aes256GcmKey::create(key);
  if (!k) return std::unexpected(CryptoProviderError::BadInput);
  // Moves the concrete key object into a pointer to its base type; ownership passes to the caller.
  return std::unique_ptr<TransportAead>(std::move(*k));
}

const SignalCryptoProvider& provider() {
  // A function-local static: one synchronised initialisation, then plain reads.
  static const DefaultCryptoProvider* const CRYPTO_PROVIDER = new DefaultCryptoProvider();
  // The object is never deleted, so the reference stays valid even in destructors that run at
  // program exit.
  return *CRYPTO_PROVIDER;
}

}  // namespace oriel_signal::crypto
