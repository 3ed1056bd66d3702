// The LTHash of a collection: 64 little-endian 16-bit words, to which each live record's
// value MAC adds its 128-byte expansion, so that adding and removing commute.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace oriel_appstate::lthash {

using Hash = std::array<std::uint8_t, 128>;

// HKDF-SHA256 with 32 zero bytes of salt over `input`, expanded with `info` to fill all of
// `out` (at most 8160 bytes). Starts from a copy of the process-wide HMAC state keyed with
// the zero salt (EXTRACT_HMAC, built on first use) and allocates nothing.
void hkdf_sha256_into(std::span<const std::uint8_t> input, std::span<const std::uint8_t> info,
                      std::span<std::uint8_t> out);

// target = target + operand (or - operand) word by word, modulo 65536, no carry between
// words. Both of the same even length; anything else ends the process.
void perform_pointwise_with_overflow(std::span<std::uint8_t> target, std::span<const std::uint8_t> operand,
                                     bool subtract);

// Adds (or subtracts) the expansion of one 32-byte value MAC, with the info "DezuzUvu Patch
// Integrity", to `hash`.
void apply_value_mac(Hash& hash, std::span<const std::uint8_t> value_mac, bool subtract);

}  // namespace oriel_appstate::lthash
