#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace oriel_core::version {

// The web client version the login payload announces: three numbers, written joined by
// full stops ("2.3000.1012345678"). Plain value.
struct WebClientVersion {
  std::uint32_t primary = 0;
  std::uint32_t secondary = 0;
  std::uint32_t tertiary = 0;

  std::string to_string() const { return fmt::format("{}.{}.{}", primary, secondary, tertiary); }
  friend bool operator==(const WebClientVersion&, const WebClientVersion&) = default;
};

// Versions read from the service-worker script: 2.3000.{revision}.
inline constexpr std::uint32_t kScriptPrimary = 2;
inline constexpr std::uint32_t kScriptSecondary = 3000;

}  // namespace oriel_core::version
