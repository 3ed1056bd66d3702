#pragma once
// Small text helpers of the channels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oriel_core/text/utf8.hpp"

namespace comms_adapter::text {

// The bytes as UTF-8, each ill-formed subsequence replaced by U+FFFD. Every text from
// outside (answers, and the texts of outbound messages on every route) goes through it
// before it is encoded.
using oriel_core::text::lossy_utf8;
inline std::string lossy_utf8(std::span<const std::byte> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// At most the first `count` Unicode scalar values of valid UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t count);

// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

std::string base64(std::string_view bytes);

// The body parsed as JSON; a body that is not JSON gives null.
nlohmann::json parse_or_null(std::string_view body);

// The member as a string, or nothing when it is absent or not a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name);

// The member as an integer that fits a signed 64-bit value (never a float).
std::optional<std::int64_t> i64_member(const nlohmann::json& object, const char* name);

}  // namespace comms_adapter::text
