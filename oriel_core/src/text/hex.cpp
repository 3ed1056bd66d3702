/*
 * Converts bytes to hex text in either letter case and back. The four encoders share encode() and
 * differ only in digit table and input type, while hex_decode() accepts both cases, even mixed.
 */
#include "oriel_core/text/hex.hpp"

namespace oriel_core::text {
namespace {

std::string encode(const std::uint8_t* p, std::size_t n, const char* digits) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble comes first: 0xAF gives index 10, then 15, hence "af" with kLower.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kLower = "0123456789abcdef";
constexpr const char* kUpper = "0123456789ABCDEF";

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> b) { return encode(b.data(), b.size(), kLower); }
std::string hex_lower(std::string_view b) { return encode(bytes_of(b), b.size(), kLower); }
std::string hex_upper(std::span<const std::uint8_t> b) { return encode(b.data(), b.size(), kUpper); }
std::string hex_upper(std::string_view b) { return encode(bytes_of(b), b.size(), kUpper); }

// Returns nullopt for an odd length or a non-hex character, with no partial result; empty input
// gives an empty vector.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace oriel_core::text
