#pragma once

// Small private helpers over OpenSSL EVP and libsodium shared by the crypto sources.

#include <openssl/evp.h>

#include "oriel_signal/crypto/aes_gcm.hpp"

namespace oriel_signal::crypto::detail {

// Ciphers fetched once for the process.
const EVP_CIPHER* aes_256_gcm_cipher();
const EVP_CIPHER* aes_256_cbc_cipher();
const EVP_CIPHER* aes_256_ecb_cipher();
const EVP_CIPHER* aes_256_ctr_cipher();

// A cipher context of the calling thread for `cipher` and direction; reused across calls,
// so it must not be held across another call of this function with the same arguments.
EVP_CIPHER_CTX* thread_cipher_ctx(const EVP_CIPHER* cipher, bool encrypt);

// Runs libsodium's one-time initialisation.
void ensure_sodium();

// OpenSSL int-size pieces: EVP takes int lengths, so long inputs go in slices.
constexpr std::size_t kEvpChunk = std::size_t{1} << 30;

// EVP update over any length; `out` may be null (associated data) or equal to `in`.
bool evp_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n);

// One GCM message on a keyed context: sets the nonce, absorbs the associated data, then
// encrypts n bytes in place and writes the tag, or decrypts and checks the tag.
ProviderResult<void> gcm_seal(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce,
                              ByteView associated_data, std::uint8_t* data, std::size_t n,
                              std::uint8_t* tag);
ProviderResult<void> gcm_open(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce,
                              ByteView associated_data, const std::uint8_t* in,
                              std::uint8_t* out, std::size_t n, const std::uint8_t* tag);

// The in-place GCM procedures over a GcmInPlaceBuffer, on a keyed context.
ProviderResult<void> gcm_encrypt_buffer(EVP_CIPHER_CTX* ctx, const Nonce12& nonce,
                                        ByteView associated_data, GcmInPlaceBuffer& buffer);
ProviderResult<void> gcm_decrypt_buffer(EVP_CIPHER_CTX* ctx, const Nonce12& nonce,
                                        ByteView associated_data, GcmInPlaceBuffer& buffer);

}  // namespace oriel_signal::crypto::detail
