/*
 * OpenSSL cipher objects are fetched once per process and never released, which lets their
 * addresses identify them. Each thread keeps a small table of contexts keyed by cipher and
 * direction, created on first use and freed when the thread ends. Failures here abort.
 */
#include "evp.hpp"

#include <sodium.h>

#include <cstdlib>

namespace oriel_signal::crypto::detail {

void EvpCipherCtxDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

namespace {
const EVP_CIPHER* fetch(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) std::abort();  // the default provider always has these
  return c;
}

struct ThreadCtxs {
  struct Slot {
    const EVP_CIPHER* cipher = nullptr;
    bool encrypt = false;
    EVP_CIPHER_CTX* ctx = nullptr;
  };
  Slot slots[8];
  ~ThreadCtxs() {
    for (auto& s : slots) EVP_CIPHER_CTX_free(s.ctx);
  }
};
}  // namespace

const EVP_CIPHER* aes_256_gcm_cipher() {
  static const EVP_CIPHER* c = fetch("AES-256-GCM");
  return c;
}
const EVP_CIPHER* aes_256_cbc_cipher() {
  static const EVP_CIPHER* c = fetch("AES-256-CBC");
  return c;
}
const EVP_CIPHER* aes_256_ecb_cipher() {
  static const EVP_CIPHER* c = fetch("AES-256-ECB");
  return c;
}
const EVP_CIPHER* aes_256_ctr_cipher() {
  static const EVP_CIPHER* c = fetch("AES-256-CTR");
  return c;
}

EVP_CIPHER_CTX* thread_cipher_ctx(const EVP_CIPHER* cipher, bool encrypt) {
  thread_local ThreadCtxs ctxs;
  for (auto& s : ctxs.slots) {
    // Slots fill from the front and are never emptied, so the first unused one proves that the
    // pair is not in the table yet.
    if (s.cipher == cipher && s.encrypt == encrypt) return s.ctx;
    if (s.cipher == nullptr) {
      s.ctx = EVP_CIPHER_CTX_new();
      if (s.ctx == nullptr) std::abort();
      // The cipher is set without a key; callers supply key and IV for each message.
      if (EVP_CipherInit_ex(s.ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
        std::abort();
      }
      s.cipher = cipher;
      s.encrypt = encrypt;
      return s.ctx;
    }
  }
  std::abort();  // more cipher/direction pairs than slots: a programming error
}

void ensure_sodium() {
  static const int ok = sodium_init();
  // sodium_init returns 1 if it had already run, so only a negative value is a failure.
  if (ok < 0) std::abort();
}

}  // namespace oriel_signal::crypto::detail
