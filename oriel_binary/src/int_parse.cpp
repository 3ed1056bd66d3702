#include "oriel_binary/int_parse.hpp"

namespace oriel_binary {

std::string_view int_error_text(IntErrorKind kind) noexcept {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
  }
  return "";
}

namespace {

// Magnitude of a digit run; `limit` is the largest magnitude allowed.
Expected<std::uint64_t, IntErrorKind> digits(std::string_view d, std::uint64_t limit,
                                             IntErrorKind overflow) noexcept {
  if (d.empty()) return Unexpected(IntErrorKind::InvalidDigit);
  std::uint64_t v = 0;
  bool over = false;
  for (char c : d) {
    if (c < '0' || c > '9') return Unexpected(IntErrorKind::InvalidDigit);
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (!over && (v > (limit - digit) / 10)) over = true;
    if (!over) v = v * 10 + digit;
  }
  if (over) return Unexpected(overflow);
  return v;
}

}  // namespace

Expected<std::uint64_t, IntErrorKind> parse_unsigned_max(std::string_view text,
                                                         std::uint64_t max) noexcept {
  if (text.empty()) return Unexpected(IntErrorKind::Empty);
  if (text[0] == '+') text.remove_prefix(1);
  return digits(text, max, IntErrorKind::PosOverflow);
}

Expected<std::uint64_t, IntErrorKind> parse_u64(std::string_view text) noexcept {
  return parse_unsigned_max(text, UINT64_MAX);
}

Expected<std::int64_t, IntErrorKind> parse_i64(std::string_view text) noexcept {
  if (text.empty()) return Unexpected(IntErrorKind::Empty);
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  auto m = digits(text, neg ? kMaxPos + 1 : kMaxPos,
                  neg ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
  if (!m) return Unexpected(m.error());
  if (neg) return static_cast<std::int64_t>(0 - *m);
  return static_cast<std::int64_t>(*m);
}

}  // namespace oriel_binary
