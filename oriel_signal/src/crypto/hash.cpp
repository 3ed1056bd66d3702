/*
 * Hashes and HMACs are chosen by name at run time and computed through OpenSSL. Creating one maps
 * the name to an algorithm and its output size, or returns an unknown-algorithm error. Data is
 * then fed in with update, and each successful finalize returns the result and resets the object,
 * so it can take the next message at once; a MAC keeps its key across that reset. Unexpected
 * OpenSSL failures abort.
 */
#include "oriel_signal/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace oriel_signal::crypto {

namespace {

struct Algorithm {
  const char* openssl_name;
  std::size_t size;
};

// The accepted names, matched on their exact bytes.
std::optional<Algorithm> digest_by_name(std::string_view name) {
  if (name == "SHA1" || name == "Sha1" || name == "SHA-1") return Algorithm{"SHA1", 20};
  if (name == "SHA256" || name == "Sha256" || name == "SHA-256") return Algorithm{"SHA256", 32};
  if (name == "SHA512" || name == "Sha512" || name == "SHA-512") return Algorithm{"SHA512", 64};
  return std::nullopt;
}

// Matching is exact here too: "HmacSha256" and "HMACSha256" are accepted, "HMACSHA256" is not. The
// stored name is that of the underlying digest, not of the MAC.
std::optional<Algorithm> mac_by_name(std::string_view name) {
  if (name == "HmacSha256" || name == "HMACSha256") return Algorithm{"SHA256", 32};
  if (name == "HmacSha1" || name == "HMACSha1") return Algorithm{"SHA1", 20};
  if (name == "HmacSha512" || name == "HMACSha512") return Algorithm{"SHA512", 64};
  return std::nullopt;
}

// The digests are fetched on the first call and kept for the life of the process. Any name other
// than the first two selects SHA-512, so callers must pass a name from digest_by_name.
const EVP_MD* fetch_md(const char* name) {
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* md = std::strcmp(name, "SHA1") == 0     ? sha1
                     : std::strcmp(name, "SHA256") == 0 ? sha256
                                                        : sha512;
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

// ---- CryptographicHash ----

struct CryptographicHash::Ctx {
  EVP_MD_CTX* md_ctx = nullptr;
  const EVP_MD* md = nullptr;
  std::size_t size = 0;
  bool is_sha256 = false;
  ~Ctx() { EVP_MD_CTX_free(md_ctx); }
  // Starting the digest again on the same context discards its state without a new allocation.
  void restart() {
    if (EVP_DigestInit_ex(md_ctx, md, nullptr) != 1) std::abort();
  }
};

CryptographicHash::CryptographicHash(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
CryptographicHash::CryptographicHash(CryptographicHash&&) noexcept = default;
CryptographicHash& CryptographicHash::operator=(CryptographicHash&&) noexcept = default;
CryptographicHash::~CryptographicHash() = default;

std::expected<CryptographicHash, error::Error> CryptographicHash::create(std::string_view name) {
  auto alg = digest_by_name(name);
  if (!alg) return std::unexpected(error::Error::unknown_algorithm("digest", name));
  auto ctx = std::make_unique<Ctx>();
  ctx->md_ctx = EVP_MD_CTX_new();
  if (ctx->md_ctx == nullptr) std::abort();
  ctx->md = fetch_md(alg->openssl_name);
  ctx->size = alg->size;
  // The size is enough to tell, since SHA-256 is the only accepted digest with 32 bytes of output.
  ctx->is_sha256 = alg->size == 32;
  ctx->restart();
  return CryptographicHash(std::move(ctx));
}

void CryptographicHash::update(ByteView bytes) {
  if (EVP_DigestUpdate(ctx_->md_ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

Bytes CryptographicHash::finalize() {
  Bytes out(ctx_->size);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md_ctx, out.data(), &len) != 1) std::abort();
  // A finished context takes no more data until it is initialised again, so the restart is what
  // allows reuse.
  ctx_->restart();
  return out;
}

std::expected<std::array<std::uint8_t, 32>, error::Error>
CryptographicHash::finalize_sha256_array() {
  // Refused before the digest is finished, so the data fed so far is kept and finalize() still
  // works.
  if (!ctx_->is_sha256) {
    // The explanation travels in the field for the algorithm name, so it appears in the message
    // after "unknown digest algorithm".
    return std::unexpected(
        error::Error::unknown_algorithm("digest", "Expected Sha256 for finalize_sha256_array"));
  }
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md_ctx, out.data(), &len) != 1) std::abort();
  ctx_->restart();
  return out;
}

std::size_t CryptographicHash::output_size() const { return ctx_->size; }

// ---- CryptographicMac ----

struct CryptographicMac::Ctx {
  // Restarting copies this context, so the raw key need not be stored or processed again.
  EVP_MAC_CTX* keyed = nullptr;   // the keyed start, never fed
  EVP_MAC_CTX* running = nullptr;
  std::size_t size = 0;
  ~Ctx() {
    EVP_MAC_CTX_free(running);
    EVP_MAC_CTX_free(keyed);
  }
  void restart() {
    // The copy is made before the old running context is freed. On the first restart `running` is
    // still null, which the free function accepts.
    EVP_MAC_CTX* fresh = EVP_MAC_CTX_dup(keyed);
    if (fresh == nullptr) std::abort();
    EVP_MAC_CTX_free(running);
    running = fresh;
  }
};

CryptographicMac::CryptographicMac(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
CryptographicMac::CryptographicMac(CryptographicMac&&) noexcept = default;
CryptographicMac& CryptographicMac::operator=(CryptographicMac&&) noexcept = default;
CryptographicMac::~CryptographicMac() = default;

std::expected<CryptographicMac, error::Error> CryptographicMac::create(std::string_view name,
                                                                       ByteView key) {
  auto alg = mac_by_name(name);
  if (!alg) return std::unexpected(error::Error::unknown_algorithm("MAC", name));
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) std::abort();
  auto ctx = std::make_unique<Ctx>();
  ctx->keyed = EVP_MAC_CTX_new(hmac);
  if (ctx->keyed == nullptr) std::abort();
  // The parameter constructor takes a non-const char pointer, so the name is copied. The longest
  // one, "SHA256" or "SHA512", needs 7 bytes with its terminator.
  char digest_name[8];
  std::strncpy(digest_name, alg->openssl_name, sizeof digest_name);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static constexpr std::uint8_t kEmpty[1] = {0};
  const std::uint8_t* key_ptr = key.empty() ? kEmpty : key.data();
  // The digest parameter must be supplied along with the key, as HMAC cannot be set up without
  // knowing its hash.
  if (EVP_MAC_init(ctx->keyed, key_ptr, key.size(), params) != 1) std::abort();
  ctx->size = alg->size;
  // Creates the first running context; without it update would have nothing to feed.
  ctx->restart();
  return CryptographicMac(std::move(ctx));
}

void CryptographicMac::update(ByteView bytes) {
  // An empty piece adds nothing to the MAC and may come with a null pointer, so OpenSSL is not
  // called for it.
  if (!bytes.empty() && EVP_MAC_update(ctx_->running, bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

Bytes CryptographicMac::finalize() {
  Bytes out(ctx_->size);
  std::size_t len = 0;
  if (EVP_MAC_final(ctx_->running, out.data(), &len, out.size()) != 1) std::abort();
  ctx_->restart();
  return out;
}

// Writes the MAC to the start of `out` and returns its length. A larger buffer keeps its remaining
// bytes: with HMAC-SHA256 and 40 bytes, the last 8 are untouched.
std::expected<std::size_t, error::Error> CryptographicMac::finalize_into(MutableByteView out) {
  // A short buffer is refused before the MAC is finished, so the caller can retry with a larger
  // one and lose no input.
  if (out.size() < ctx_->size) {
    return std::unexpected(error::Error::output_buffer_too_small(ctx_->size, out.size()));
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx_->running, out.data(), &len, ctx_->size) != 1) std::abort();
  ctx_->restart();
  return len;
}

std::size_t CryptographicMac::output_size() const { return ctx_->size; }

}  // namespace oriel_signal::crypto
