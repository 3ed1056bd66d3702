#pragma once
// Text helpers of the command line: UTF-8 checks, white-space trimming, upper-casing and
// the quoted form of an argument in error messages.

#include <expected>
#include <string>
#include <string_view>

#include "verb_result.hpp"

namespace dezuzuvu {

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode White_Space at either end. `text` must be valid UTF-8.
std::string trim_white_space(std::string_view text);

// The text upper-cased code point by code point (ß becomes "SS"). `text` must be valid
// UTF-8.
std::string to_upper(std::string_view text);

// The text in double quotes, with backslash escapes for '"', '\\' and control
// characters (\n, \r, \t, else \u{hex}).
std::string quote_text(std::string_view text);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

// `text` padded with spaces to `width` characters; longer texts stay whole.
std::string pad_right(std::string_view text, std::size_t width);

// Writes the bytes to standard output as they are and flushes it. Error (nothing could
// be written, or not all of it): "printing: {error}".
[[nodiscard]] std::expected<void, std::string> write_stdout(std::string_view text);

// A verb's last words: writes `text` to standard output and answers exit status 0, or
// the printing error.
VerbResult print_output(std::string_view text);

}  // namespace dezuzuvu
