// The token dictionaries of the binary stanza format and the lookup from a text to its
// token. A text's position in its dictionary is its wire value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace oriel_binary::token {

// Either a single-byte token (index 1..235) or a double-byte token (dictionary 0..3,
// index 0..255).
struct TokenCode {
  bool is_double = false;
  std::uint8_t dict = 0;
  std::uint8_t index = 0;
  static constexpr TokenCode single(std::uint8_t i) { return {false, 0, i}; }
  static constexpr TokenCode dbl(std::uint8_t d, std::uint8_t i) { return {true, d, i}; }
  friend constexpr bool operator==(const TokenCode&, const TokenCode&) = default;
};

inline constexpr std::size_t kSlots = 4096;
inline constexpr std::size_t kMaxTokenLen = 48;

// Index 0 is the empty text and is never a token.
extern const std::array<std::string_view, 236> SINGLE_BYTE_TOKENS;
extern const std::array<std::array<std::string_view, 256>, 4> DOUBLE_BYTE_TOKENS;

// The hash lookup tables (see token.cpp for their layout).
extern const std::array<std::uint32_t, kSlots> TOK_KEYS;
extern const std::array<std::uint16_t, kSlots> TOK_META;
extern const std::array<std::uint16_t, kSlots> TOK_OFF;
extern const std::span<const std::uint8_t> TOK_BLOB;

// Key of a text of 1..48 bytes and the home slot of a key.
std::uint32_t key_of(std::string_view text) noexcept;
constexpr std::size_t home_slot(std::uint32_t key) noexcept {
  return static_cast<std::uint32_t>(key * 0x9E3779B1u) >> 20;
}

// The token of `text`, or none. Never allocates; texts of 0 or more than 48 bytes are
// never tokens.
std::optional<TokenCode> lookup(std::string_view text) noexcept;

// The static text of a token.
inline std::string_view text_of(TokenCode c) noexcept {
  return c.is_double ? DOUBLE_BYTE_TOKENS[c.dict][c.index] : SINGLE_BYTE_TOKENS[c.index];
}

}  // namespace oriel_binary::token
