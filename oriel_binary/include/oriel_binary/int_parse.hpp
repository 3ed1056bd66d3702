// Decimal integer parsing with the error kinds and texts the codec reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "oriel_binary/expected.hpp"

namespace oriel_binary {

enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

// "cannot parse integer from empty string", "invalid digit found in string", ...
std::string_view int_error_text(IntErrorKind kind) noexcept;

// One optional sign ('+' always, '-' only for signed) then one or more ASCII digits,
// leading zeros allowed, nothing else.
Expected<std::int64_t, IntErrorKind> parse_i64(std::string_view text) noexcept;
Expected<std::uint64_t, IntErrorKind> parse_u64(std::string_view text) noexcept;
// Same syntax as parse_u64, value at most `max`.
Expected<std::uint64_t, IntErrorKind> parse_unsigned_max(std::string_view text,
                                                         std::uint64_t max) noexcept;

}  // namespace oriel_binary
