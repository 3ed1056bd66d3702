/*
 * Validates, decodes, repairs and trims UTF-8 held in string views. validate_utf8() reports the
 * first fault with its offset and, unless the text just ends too early, the length of the bad
 * sequence; lossy_utf8() uses both to replace faults and carry on. char_len_at() applies the same
 * byte rules to a single character and underlies decode_char() and the trimming functions, so a
 * change to the accepted ranges must be made in both places.
 */
#include "oriel_core/text/utf8.hpp"

#include <fmt/format.h>

namespace oriel_core::text {
namespace {

bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid character starting at s[i], 0 when none starts there.
std::size_t char_len_at(std::string_view s, std::size_t i, char32_t* out) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  // i must be below s.size(), since this byte is read unchecked.
  std::uint8_t b0 = p[i];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    // The second byte is narrowed for four leads: after E0 and F0 lower values would be overlong,
    // after ED higher ones would be surrogates, and after F4 higher ones would exceed U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  if (p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_cont(p[i + k])) return 0;
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  *out = c;
  return len;
}

}  // namespace

std::size_t decode_char(std::string_view s, std::size_t i, char32_t& out) noexcept {
  return char_len_at(s, i, &out);
}

std::string lossy_utf8(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  while (auto fault = validate_utf8(rest)) {
    out.append(rest.substr(0, fault->valid_up_to));
    out += "\xEF\xBF\xBD";
    // No error_len means the text ends inside a character, so the whole tail becomes one
    // replacement mark: 61 E2 82 has valid_up_to 1 and skips 2.
    const std::size_t skip = fault->error_len ? *fault->error_len : rest.size() - fault->valid_up_to;
    rest.remove_prefix(fault->valid_up_to + skip);
  }
  out.append(rest);
  return out;
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    auto fail = [&](std::optional<std::uint8_t> len) { return Utf8Error{i, len}; };
    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fail(1);
    }
    // Second byte: the range depends on the first.
    if (i + 1 >= n) return fail(std::nullopt);
    if (p[i + 1] < lo || p[i + 1] > hi) return fail(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fail(std::nullopt);
      // The length covers only the bytes that still formed a valid beginning. F0 9F 41 reports 2,
      // so lossy_utf8() resumes at 41 and keeps it as a letter.
      if (!is_cont(p[i + k])) return fail(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t len = char_len_at(s, i, &c);
    if (len == 0 || !is_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    while (start > 0 && end - start < 4 && is_cont(p[start])) --start;
    char32_t c;
    std::size_t len = char_len_at(s.substr(0, end), start, &c);
    // The character must end exactly at `end`; a stray continuation byte or a broken sequence
    // gives another length and stops the trimming.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

}  // namespace oriel_core::text
