#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oriel_core::text {

// Two hex digits per byte, lower-case ("0a1b") or upper-case ("0A1B"), no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::string_view bytes);

// The bytes of an even-length string of hex digits (either case); nullopt for an odd length
// or any other character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);

}  // namespace oriel_core::text
