// Byte helpers of the message utility tests: hex text, and the padding of a plaintext.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"  // the schema package's test helpers

namespace oriel_core::messages::testing {

using oriel_proto::testing::hex;
using oriel_proto::testing::to_hex;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The padding at the end of a plaintext: its length n when the last n bytes all equal n
// (1 to 16), else 0.
inline std::size_t padding_of(const std::vector<std::uint8_t>& p) {
  if (p.empty()) return 0;
  std::uint8_t n = p.back();
  if (n < 1 || n > 16 || n > p.size()) return 0;
  for (std::size_t i = p.size() - n; i < p.size(); ++i) {
    if (p[i] != n) return 0;
  }
  return n;
}

// The plaintext without its padding.
inline std::vector<std::uint8_t> unpadded(const std::vector<std::uint8_t>& p) {
  return {p.begin(), p.end() - static_cast<std::ptrdiff_t>(padding_of(p))};
}

}  // namespace oriel_core::messages::testing
