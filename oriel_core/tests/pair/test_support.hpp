/*
 * Gives the tests a second route to each cryptographic result, so that the library is not checked
 * against itself. Inputs are passed as spans, which lets arrays, vectors and viewed strings be
 * mixed freely, and results come back as owned vectors. The node helpers turn attributes, child
 * tags and byte content into plain values that compare with ==.
 */
#pragma once

// Shared helpers of the linking tests: keys, reference HMAC/SHA-256/HKDF straight from
// OpenSSL, and a flat view of a node's attributes.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "oriel_binary/node.hpp"
#include "oriel_signal/core/curve.hpp"

namespace pair_test {

using Bytes = std::vector<std::uint8_t>;

inline oriel_signal::KeyPair new_key_pair() {
  oriel_signal::crypto::OsRandom random;
  return oriel_signal::KeyPair::generate(random);
}

// Joins the parts in the order given, without separators or lengths, as the signed and hashed
// messages need.
inline Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A view, not a copy: the text must outlive the span.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Bytes ossl_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

inline Bytes ossl_sha256(std::span<const std::uint8_t> data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// HKDF-SHA256 through OpenSSL's own KDF; an empty salt stands for the default.
inline Bytes ossl_hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                       std::string_view info, std::size_t len = 32) {
  // The length asked for is the size of the buffer, 32 bytes unless the caller says otherwise.
  Bytes out(len);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // Must come before the settings below, which apply to a context already prepared for deriving.
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  if (!salt.empty()) EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                              static_cast<int>(info.size()));
  std::size_t out_len = len;
  EVP_PKEY_derive(ctx, out.data(), &out_len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// AES-256-GCM open through OpenSSL; none when the tag does not match.
inline std::optional<Bytes> ossl_gcm_open(std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> nonce,
                                          std::span<const std::uint8_t> ct_and_tag) {
  // The tag is the last 16 bytes, so anything shorter cannot hold one.
  if (ct_and_tag.size() < 16) return std::nullopt;
  const std::size_t n = ct_and_tag.size() - 16;
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Choosing the cipher first, without key or nonce, allows the nonce length to be set before the
  // nonce is loaded.
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx, out.data(), &len, ct_and_tag.data(), static_cast<int>(n));
  // The expected tag has to be in place before the final call, which does the comparison. Until
  // that succeeds, the decrypted bytes in out are unverified.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                      const_cast<std::uint8_t*>(ct_and_tag.data() + n));
  const int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

// AES-256-CTR through OpenSSL (its counter is the whole block, big-endian).
inline Bytes ossl_ctr(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                      std::span<const std::uint8_t> data) {
  // Counter mode adds no padding, so output and input have the same length, and the same call also
  // decrypts.
  Bytes out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline Bytes ossl_pbkdf2(std::string_view password, std::span<const std::uint8_t> salt) {
  Bytes out(32);
  // The 131072 rounds and the 32-byte output must equal those of the code being compared, or the
  // keys differ.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), 131072, EVP_sha256(), 32, out.data());
  return out;
}

using AttrList = std::vector<std::pair<std::string, std::string>>;

// Keeps the node's own order, so comparing two lists also compares the order of the attributes.
inline AttrList attrs_of(const oriel_binary::Node& node) {
  AttrList out;
  for (const auto& a : node.attrs)
    out.emplace_back(a.key.view(), oriel_binary::node_value_to_string(a.value));
  return out;
}

// Direct children only; a node without children gives an empty list.
inline std::vector<std::string> child_tags(const oriel_binary::Node& node) {
  std::vector<std::string> out;
  if (auto* kids = node.children()) {
    for (const auto& k : *kids) out.emplace_back(k.tag.view());
  }
  return out;
}

// Empty for absent content, text or children, so an empty result does not prove that the node held
// bytes.
inline Bytes bytes_of(const oriel_binary::Node& node) {
  if (!node.content) return {};
  if (auto* b = std::get_if<std::vector<std::uint8_t>>(&*node.content)) return *b;
  return {};
}

}  // namespace pair_test
