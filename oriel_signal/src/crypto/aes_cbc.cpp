/*
 * AES-256-CBC is offered here in two ways. The one-shot functions check the key and IV lengths,
 * copy them into fixed-size arrays and hand the work to the current provider, turning its failures
 * into this module's error types. The block decryptor bypasses the provider and drives OpenSSL
 * contexts directly, so a long ciphertext can be decrypted run by run. It remembers the last
 * ciphertext block of each run, and padding is left to its caller.
 */
#include "oriel_signal/crypto/aes_cbc.hpp"

#include <cstdlib>
#include <cstring>

#include "evp.hpp"

#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/crypto/provider.hpp"

namespace oriel_signal::crypto::aes_cbc {

std::string_view DecryptionError::message() const {
  return kind_ == Kind::BadKeyOrIv
             ? "The key or IV is the wrong length."
             : "These cases should not be distinguished; message corruption can cause either "
               "problem.";
}

// A bad ciphertext shows its detail text, for example BadCiphertext("invalid ciphertext length"),
// while message() gives one wording for all such cases.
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

// Nothing is written to `out` unless both lengths match, so callers must not use it after false.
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
    // Whatever made the provider fail, the caller gets the same text, so length and padding errors
    // look alike here.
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

// A CBC context that carries the chain from run to run, and an ECB context for lone
// blocks; both keyed once, padding off.
struct CbcBlockDecryptor::Ctxs {
  detail::EvpCipherCtx cbc;
  detail::EvpCipherCtx ecb;
};

namespace {
// A null `iv` is for ECB, which has no chain.
detail::EvpCipherCtx keyed_decrypt_ctx(const EVP_CIPHER* cipher, const Key32& key, const Iv16* iv) {
  detail::EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr) != 1) {
    std::abort();  // the default provider always has AES-256
  }
  // With padding on, OpenSSL would hold back the last block of each update until a final call.
  // Off, an update of whole blocks returns all of them at once.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}
}  // namespace

std::expected<CbcBlockDecryptor, DecryptionError> CbcBlockDecryptor::create(ByteView key, ByteView iv) {
  KeyIv kv;
  if (!sizes_ok(key, iv, kv)) return std::unexpected(DecryptionError::bad_key_or_iv());
  auto ctxs = std::make_unique<Ctxs>();
  // The CBC context starts from the IV and then advances its own chain, while `chain_` starts as a
  // copy of the same IV.
  ctxs->cbc = keyed_decrypt_ctx(detail::aes_256_cbc_cipher(), kv.k, &kv.v);
  ctxs->ecb = keyed_decrypt_ctx(detail::aes_256_ecb_cipher(), kv.k, nullptr);
  return CbcBlockDecryptor(std::move(ctxs), kv.v);
}

CbcBlockDecryptor::CbcBlockDecryptor(std::unique_ptr<Ctxs> ctxs, const Iv16& iv)
    : ctxs_(std::move(ctxs)), chain_(iv) {}
// The moves and the destructor are defaulted here because the unique_ptr needs the complete Ctxs
// type to delete it.
CbcBlockDecryptor::CbcBlockDecryptor(CbcBlockDecryptor&&) noexcept = default;
CbcBlockDecryptor& CbcBlockDecryptor::operator=(CbcBlockDecryptor&&) noexcept = default;
CbcBlockDecryptor::~CbcBlockDecryptor() = default;

// Decrypts whole blocks in place, continuing from the previous run. A length that is not a
// multiple of 16 is refused before the data or the chain changes, and an empty run changes
// nothing.
std::expected<void, DecryptionError> CbcBlockDecryptor::decrypt_run(MutableByteView blocks) {
  if (blocks.size() % 16 != 0) {
    return std::unexpected(DecryptionError::bad_ciphertext("invalid ciphertext length"));
  }
  if (blocks.empty()) return {};
  Iv16 next;
  // The last ciphertext block must be saved first, since the in-place decryption overwrites it.
  // For a 48-byte run it is bytes 32 to 47.
  std::memcpy(next.data(), blocks.data() + blocks.size() - 16, 16);
  if (!detail::evp_update(ctxs_->cbc.get(), blocks.data(), blocks.data(), blocks.size())) std::abort();
  chain_ = next;
  return {};
}

// This is the bare block cipher: the result has not been XORed with any previous ciphertext block,
// and neither `chain_` nor the CBC context moves.
Iv16 CbcBlockDecryptor::decrypt_block(const Iv16& block) const {
  Iv16 out;
  if (!detail::evp_update(ctxs_->ecb.get(), out.data(), block.data(), 16)) std::abort();
  return out;
}

}  // namespace oriel_signal::crypto::aes_cbc
