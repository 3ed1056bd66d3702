#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "oriel_core/duration.hpp"

namespace oriel_core::text {

// The debug rendering of a duration used in log lines and error texts: the largest unit of
// s, ms, µs and ns in which the value is at least 1, with the fraction written without
// trailing zeros ("95s", "1.6s", "1.234ms", "0ns"). With `precision`, exactly that many
// fractional digits (at most 9), rounded half up ("1.60s", "1.24ms" for 1.235ms).
std::string debug_duration(Duration d, std::optional<std::size_t> precision = std::nullopt);

}  // namespace oriel_core::text

// fmt support: "{}" and "{:.2}" give the forms above.
template <>
struct fmt::formatter<oriel_core::Duration> {
  std::optional<std::size_t> precision;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '.') {
      ++it;
      std::size_t p = 0;
      bool any = false;
      while (it != ctx.end() && *it >= '0' && *it <= '9') {
        p = p * 10 + static_cast<std::size_t>(*it - '0');
        ++it;
        any = true;
      }
      if (!any) throw fmt::format_error("missing precision");
      precision = p;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a duration");
    return it;
  }
  template <class FormatContext>
  auto format(const oriel_core::Duration& d, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", oriel_core::text::debug_duration(d, precision));
  }
};
