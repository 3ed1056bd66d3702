#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oriel_core::text {

// Where and how a byte string stops being UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
struct Utf8Error {
  // Bytes before the fault that form valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or nullopt when the input ends inside a
  // sequence that could still have been valid.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// nullopt when `bytes` is valid UTF-8, else the first fault.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;
inline bool is_utf8(std::string_view bytes) noexcept { return !validate_utf8(bytes).has_value(); }

// The well-formed character that starts at `s[i]` (i < s.size()): its length (1 to 4) with
// its code point in `out`, or 0 when no well-formed character starts there.
std::size_t decode_char(std::string_view s, std::size_t i, char32_t& out) noexcept;

// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD (and a sequence
// cut short by the end of the input replaced as a whole).
std::string lossy_utf8(std::string_view bytes);

// Whether `c` has the Unicode White_Space property (U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c) noexcept;

// `s` without leading and/or trailing White_Space characters. Invalid UTF-8 is never
// trimmed: trimming stops at the first byte that does not start a valid character.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

}  // namespace oriel_core::text
