#pragma once

// Arithmetic modulo p = 2^255 - 19, only what the Montgomery-to-Edwards map needs. Radix
// 2^51 with 128-bit products. Inputs are public keys, so nothing here needs to be constant
// time, but nothing branches on values either.

#include <array>
#include <cstdint>

namespace oriel_signal::field25519 {

struct Fe {
  std::uint64_t v[5];
};

// Reads 32 little-endian bytes; bit 255 is ignored.
Fe from_bytes(const std::uint8_t* s);
// The canonical 32-byte little-endian form (value reduced below p).
std::array<std::uint8_t, 32> to_bytes(const Fe& f);

Fe add(const Fe& a, const Fe& b);
Fe sub(const Fe& a, const Fe& b);
Fe mul(const Fe& a, const Fe& b);
Fe square(const Fe& a);
// a^(p-2); 0 for 0.
Fe invert(const Fe& a);
bool is_zero(const Fe& a);
// Whether `a` is a square modulo p (0 counts as one).
bool is_square(const Fe& a);
Fe one();

}  // namespace oriel_signal::field25519
