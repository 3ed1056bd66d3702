#include "oriel_signal/crypto/aes_cbc.hpp"

#include <cstring>

#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto::aes_cbc {

std::string_view DecryptionError::message() const {
  return kind_ == Kind::BadKeyOrIv
             ? "The key or IV is the wrong length."
             : "These cases should not be distinguished; message corruption can cause either "
               "problem.";
}

std::string DecryptionError::debug() const {
  if (kind_ == Kind::BadKeyOrIv) return "BadKeyOrIv";
  return "BadCiphertext(\"" + std::string(text_) + "\")";
}

namespace {
bool sizes_ok(ByteView key, ByteView iv, Key32& k, Iv16& v) {
  if (key.size() != 32 || iv.size() != 16) return false;
  std::memcpy(k.data(), key.data(), 32);
  std::memcpy(v.data(), iv.data(), 16);
  return true;
}
}  // namespace

std::expected<void, EncryptionError> aes_256_cbc_encrypt_into(ByteView plaintext, ByteView key,
                                                              ByteView iv, Bytes& out) {
  Key32 k;
  Iv16 v;
  if (!sizes_ok(key, iv, k, v)) return std::unexpected(EncryptionError::BadKeyOrIv);
  if (!provider().aes_256_cbc_encrypt(k, v, plaintext, out)) {
    return std::unexpected(EncryptionError::ProviderFailed);
  }
  return {};
}

std::expected<void, DecryptionError> aes_256_cbc_decrypt_into(ByteView ciphertext, ByteView key,
                                                              ByteView iv, Bytes& out) {
  Key32 k;
  Iv16 v;
  if (!sizes_ok(key, iv, k, v)) return std::unexpected(DecryptionError::bad_key_or_iv());
  if (!provider().aes_256_cbc_decrypt(k, v, ciphertext, out)) {
    return std::unexpected(DecryptionError::bad_ciphertext("failed to decrypt"));
  }
  return {};
}

std::expected<void, DecryptionError> aes_256_cbc_decrypt_in_place(Bytes& buffer, ByteView key,
                                                                  ByteView iv) {
  Key32 k;
  Iv16 v;
  if (!sizes_ok(key, iv, k, v)) return std::unexpected(DecryptionError::bad_key_or_iv());
  if (!provider().aes_256_cbc_decrypt_in_place(k, v, buffer)) {
    return std::unexpected(DecryptionError::bad_ciphertext("failed to decrypt"));
  }
  return {};
}

}  // namespace oriel_signal::crypto::aes_cbc
