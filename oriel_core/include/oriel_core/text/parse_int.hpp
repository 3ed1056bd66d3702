#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace oriel_core::text {

// Why a text is not an integer of the wanted type. `message()` gives the fixed texts that
// error lines embed.
struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind;

  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type", "number too small to fit in target type".
  std::string_view message() const noexcept;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

// Parses an integer of type T in `radix` (2 to 36). One leading '+' is accepted for every
// type and one leading '-' for signed types; nothing else (no spaces, no prefixes). A sign
// on its own is an invalid digit; for unsigned types '-' is an invalid digit. Digits are
// read left to right and the first fault found wins, so "99999999999999999999x" overflows
// before it meets the 'x'.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::expected<T, ParseIntError> parse_int(std::string_view s, unsigned radix = 10) {
  using K = ParseIntError::Kind;
  if (s.empty()) return std::unexpected(ParseIntError{K::Empty});
  bool negative = false;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return std::unexpected(ParseIntError{K::InvalidDigit});
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-' && std::numeric_limits<T>::is_signed) {
    negative = true;
    s.remove_prefix(1);
  }
  T result = 0;
  const T r = static_cast<T>(radix);
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::unexpected(ParseIntError{K::InvalidDigit});
    }
    if (digit >= radix) return std::unexpected(ParseIntError{K::InvalidDigit});
    const K overflow = negative ? K::NegOverflow : K::PosOverflow;
    if (__builtin_mul_overflow(result, r, &result)) return std::unexpected(ParseIntError{overflow});
    const T d = static_cast<T>(digit);
    if (negative ? __builtin_sub_overflow(result, d, &result) : __builtin_add_overflow(result, d, &result)) {
      return std::unexpected(ParseIntError{overflow});
    }
  }
  return result;
}

}  // namespace oriel_core::text
