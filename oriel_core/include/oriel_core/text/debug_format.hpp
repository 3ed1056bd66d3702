#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace oriel_core::text {

// The quoted debug form of a text: wrapped in double quotes, with `"` and `\` escaped,
// NUL, tab, CR and LF as \0 \t \r \n, other control and invisible format characters as
// \u{hex} (lower-case hex, no leading zeros), and bytes that are not valid UTF-8 as \xNN.
// Everything else is copied as it stands.
std::string debug_str(std::string_view s);

// The debug form of an optional value: "None", or "Some(" + the inner debug form + ")".
// Texts get their quoted form (`Some("get")`), integers their decimal form (`Some(7)`).
template <class T, class F>
std::string debug_option(const std::optional<T>& v, F&& inner) {
  if (!v) return "None";
  return "Some(" + std::string(inner(*v)) + ")";
}

inline std::string debug_option(const std::optional<std::string>& v) {
  return debug_option(v, [](const std::string& s) { return debug_str(s); });
}
inline std::string debug_option(const std::optional<std::string_view>& v) {
  return debug_option(v, [](std::string_view s) { return debug_str(s); });
}
template <std::integral T>
std::string debug_option(const std::optional<T>& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return debug_option(v, [](bool b) { return std::string(b ? "true" : "false"); });
  } else {
    return debug_option(v, [](T x) { return std::to_string(x); });
  }
}

}  // namespace oriel_core::text
