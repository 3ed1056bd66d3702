#include "oriel_signal/crypto/aes_cbc.hpp"

#include <cstring>

#include "oriel_signal/crypto/primitives.hpp"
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
// The fixed-size copies of a checked key and IV, wiped when done.
struct KeyIv {
  Key32 k;
  Iv16 v;
  ~KeyIv() { secure_zero(k); }
};

bool sizes_ok(ByteView key, ByteView iv, KeyIv& out) {
  if (key.size() != 32 || iv.size() != 16) return false;
  std::memcpy(out.k.data(), key.data(), 32);
  std::memcpy(out.v.data(), iv.data(), 16);
  return true;
}
}  // namespace

std::expected<void, EncryptionError> aes_256_cbc_encrypt_into(ByteView plaintext, ByteView key,
                                                              ByteView iv, Bytes& out) {
  KeyIv kv;
  if (!sizes_ok(key, iv, kv)) return std::unexpected(EncryptionError::BadKeyOrIv);
  if (!provider().aes_256_cbc_encrypt(kv.k, kv.v, plaintext, out)) {
    return std::unexpected(EncryptionError::ProviderFailed);
  }
  return {};
}

std::expected<void, DecryptionError> aes_256_cbc_decrypt_into(ByteView ciphertext, ByteView key,
                                                              ByteView iv, Bytes& out) {
  KeyIv kv;
  if (!sizes_ok(key, iv, kv)) return std::unexpected(DecryptionError::bad_key_or_iv());
  if (!provider().aes_256_cbc_decrypt(kv.k, kv.v, ciphertext, out)) {
    return std::unexpected(DecryptionError::bad_ciphertext("failed to decrypt"));
  }
  return {};
}

std::expected<void, DecryptionError> aes_256_cbc_decrypt_in_place(Bytes& buffer, ByteView key,
                                                                  ByteView iv) {
  KeyIv kv;
  if (!sizes_ok(key, iv, kv)) return std::unexpected(DecryptionError::bad_key_or_iv());
  if (!provider().aes_256_cbc_decrypt_in_place(kv.k, kv.v, buffer)) {
    return std::unexpected(DecryptionError::bad_ciphertext("failed to decrypt"));
  }
  return {};
}

}  // namespace oriel_signal::crypto::aes_cbc
