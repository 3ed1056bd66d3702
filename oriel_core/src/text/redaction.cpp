/*
 * Replaces text with a keyed 64-bit hash, so equal inputs can be matched within one process
 * without showing them; the random key is drawn once at first use, so tokens differ between runs.
 */
#include "oriel_core/text/redaction.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace oriel_core::text {

namespace {
std::once_flag g_key_once;
unsigned char g_key[crypto_shorthash_KEYBYTES];
}  // namespace

std::uint64_t observe_token(std::string_view text) {
  std::call_once(g_key_once, [] {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(g_key, sizeof g_key);
  });
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), g_key);
  std::uint64_t v = 0;
  // Folds the hash bytes as little-endian, whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

std::string phone_token(std::string_view phone) {
  return fmt::format("pn#{:016x}", observe_token(phone));
}

}  // namespace oriel_core::text
