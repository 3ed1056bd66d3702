#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_core/text/hex.hpp"

namespace oriel_signal::testing {

// Test vectors are written in hex; a malformed literal is a test bug and fails loudly.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  return oriel_core::text::hex_decode(hex).value();
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  return oriel_core::text::hex_lower(bytes);
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> a{};
  const auto v = from_hex(hex);
  for (std::size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace oriel_signal::testing
