// Test-only sealing of media the way a sender does, written with OpenSSL calls of its own
// (HKDF, AES-256-CBC, HMAC-SHA256), so the download code is checked against an independent
// implementation.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace oriel_core::download::testing {

using Bytes = std::vector<std::uint8_t>;

// 112 bytes of HKDF-SHA256 over `key` with no salt and `info`.
inline Bytes openssl_hkdf(const Bytes& key, std::string_view info) {
  Bytes out(112);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx, out.data(), &len) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("HKDF failed");
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// AES-256-CBC of `data` without padding (a multiple of 16 bytes), under `keys`.
inline Bytes cbc_raw(const Bytes& keys, const Bytes& data) {
  Bytes out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.data() + 16, keys.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// The ciphertext followed by the first 10 bytes of HMAC-SHA256(MAC key, IV || ciphertext).
inline Bytes with_mac(const Bytes& keys, Bytes cipher) {
  Bytes msg(keys.begin(), keys.begin() + 16);
  msg.insert(msg.end(), cipher.begin(), cipher.end());
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), keys.data() + 48, 32, msg.data(), msg.size(), mac, &len);
  cipher.insert(cipher.end(), mac, mac + 10);
  return cipher;
}

// `plain` padded with `pad` bytes of value `pad_value`, encrypted and MACed (valid padding
// when both are the PKCS7 count; anything else makes a well-MACed file with bad padding).
inline Bytes seal_padded(const Bytes& plain, const Bytes& media_key, std::string_view info, std::size_t pad,
                         std::uint8_t pad_value) {
  const Bytes keys = openssl_hkdf(media_key, info);
  Bytes data = plain;
  data.insert(data.end(), pad, pad_value);
  return with_mac(keys, cbc_raw(keys, data));
}

inline Bytes seal(const Bytes& plain, const Bytes& media_key, std::string_view info) {
  const std::size_t pad = 16 - plain.size() % 16;
  return seal_padded(plain, media_key, info, pad, static_cast<std::uint8_t>(pad));
}

}  // namespace oriel_core::download::testing
