#include "oriel_core/text/duration_format.hpp"

#include <algorithm>
#include <array>

namespace oriel_core::text {
namespace {

// Writes integer_part, then the fraction fractional_part / (divisor * 10), the way the
// debug form wants it: digits until the fraction is exhausted (or `precision` digits,
// zero-padded), the last kept digit rounded half up with carry into the integer part.
std::string fmt_decimal(std::uint64_t integer_part, std::uint32_t fractional_part, std::uint32_t divisor,
                        std::optional<std::size_t> precision, const char* suffix) {
  std::array<char, 9> buf;
  buf.fill('0');
  std::size_t pos = 0;
  const std::size_t end = precision ? std::min<std::size_t>(*precision, 9) : 9;
  while (fractional_part > 0 && pos < end) {
    buf[pos] = static_cast<char>('0' + fractional_part / divisor);
    fractional_part %= divisor;
    divisor /= 10;
    ++pos;
  }
  bool overflow = false;
  if (fractional_part > 0 && fractional_part >= divisor * 5) {
    bool carry = true;
    std::size_t rev = pos;
    while (carry && rev > 0) {
      --rev;
      if (buf[rev] < '9') {
        ++buf[rev];
        carry = false;
      } else {
        buf[rev] = '0';
      }
    }
    if (carry) {
      if (integer_part == UINT64_MAX) {
        overflow = true;
      } else {
        ++integer_part;
      }
    }
  }
  const std::size_t digits = precision ? std::min<std::size_t>(*precision, 9) : pos;
  std::string out = overflow ? std::string("18446744073709551616") : std::to_string(integer_part);
  if (digits > 0) {
    out += '.';
    out.append(buf.data(), digits);
    // Precision beyond nine digits pads with zeros.
    if (precision && *precision > 9) out.append(*precision - 9, '0');
  }
  out += suffix;
  return out;
}

}  // namespace

std::string debug_duration(Duration d, std::optional<std::size_t> precision) {
  constexpr std::uint32_t kMilli = 1'000'000;
  constexpr std::uint32_t kMicro = 1'000;
  if (d.secs > 0) return fmt_decimal(d.secs, d.nanos, Duration::kNanosPerSec / 10, precision, "s");
  if (d.nanos >= kMilli) return fmt_decimal(d.nanos / kMilli, d.nanos % kMilli, kMilli / 10, precision, "ms");
  if (d.nanos >= kMicro) return fmt_decimal(d.nanos / kMicro, d.nanos % kMicro, kMicro / 10, precision, "\xC2\xB5s");
  return fmt_decimal(d.nanos, 0, 1, precision, "ns");
}

}  // namespace oriel_core::text
