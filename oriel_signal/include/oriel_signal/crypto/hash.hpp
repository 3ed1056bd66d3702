#pragma once

// Hash and HMAC contexts chosen by algorithm name, fed incrementally and reusable after
// each result.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/crypto/error.hpp"

struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace oriel_signal::crypto {

// One running SHA-1, SHA-256 or SHA-512 digest. A plain value owned by one caller.
class CryptographicHash {
 public:
  // Names, exact: "SHA1" "Sha1" "SHA-1", "SHA256" "Sha256" "SHA-256", "SHA512" "Sha512"
  // "SHA-512". Anything else is UnknownAlgorithm("digest", name).
  static std::expected<CryptographicHash, error::Error> create(std::string_view name);
  CryptographicHash(CryptographicHash&&) noexcept;
  CryptographicHash& operator=(CryptographicHash&&) noexcept;
  ~CryptographicHash();

  void update(ByteView bytes);
  // The 32-byte digest for a SHA-256 context, which then starts empty again; any other
  // algorithm gives UnknownAlgorithm("digest", "Expected Sha256 for finalize_sha256_array")
  // and the context is unchanged.
  std::expected<std::array<std::uint8_t, 32>, error::Error> finalize_sha256_array();
  // The digest of any algorithm (20, 32 or 64 bytes); the context starts empty again.
  Bytes finalize();
  std::size_t output_size() const;

 private:
  struct Ctx;
  explicit CryptographicHash(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

// One running HMAC (RFC 2104) of SHA-256, SHA-1 or SHA-512 with its key; it keeps the keyed
// start so it starts over after each result.
class CryptographicMac {
 public:
  // Names, exact: "HmacSha256" "HMACSha256", "HmacSha1" "HMACSha1", "HmacSha512"
  // "HMACSha512"; anything else is UnknownAlgorithm("MAC", name). Key of any length.
  static std::expected<CryptographicMac, error::Error> create(std::string_view name,
                                                              ByteView key);
  CryptographicMac(CryptographicMac&&) noexcept;
  CryptographicMac& operator=(CryptographicMac&&) noexcept;
  ~CryptographicMac();

  void update(ByteView bytes);
  // The MAC (32, 20 or 64 bytes); the context starts over with the same key.
  Bytes finalize();
  // Writes the MAC into the first bytes of `out` and returns their number, then starts
  // over; OutputBufferTooSmall(required, provided) when `out` is shorter, context kept.
  std::expected<std::size_t, error::Error> finalize_into(MutableByteView out);
  std::size_t output_size() const;

 private:
  struct Ctx;
  explicit CryptographicMac(std::unique_ptr<Ctx> ctx);
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace oriel_signal::crypto
