#include "oriel_core/version/sw_js.hpp"

#include <algorithm>
#include <string>

#include "oriel_core/text/parse_int.hpp"

namespace oriel_core::version {
namespace {

constexpr std::string_view kRevisionMarker = "client_revision";
constexpr std::string_view kManifestMarker = "assets-manifest-";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digit_run_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_digit(text[from])) ++from;
  return from;
}

std::optional<std::uint32_t> revision_after_marker(std::string_view script) {
  const auto marker = script.find(kRevisionMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto rest = marker + kRevisionMarker.size();
  const auto first = std::find_if(script.begin() + rest, script.end(), is_digit);
  if (first == script.end()) return std::nullopt;
  const auto start = static_cast<std::size_t>(first - script.begin());
  const auto digits = script.substr(start, digit_run_end(script, start) - start);
  auto number = text::parse_int<std::uint32_t>(digits);
  if (!number) return std::nullopt;  // too large for 32 bits
  return *number;
}

}  // namespace

std::optional<WebClientVersion> parse_sw_js(std::string_view script) {
  if (auto revision = revision_after_marker(script)) {
    return WebClientVersion{kScriptPrimary, kScriptSecondary, *revision};
  }
  const auto marker = script.find(kManifestMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto start = marker + kManifestMarker.size();
  const auto end = digit_run_end(script, start);
  if (end == script.size()) return std::nullopt;  // no non-digit closes the run
  std::string canary = "dz";
  canary.append(script.substr(start, end - start));
  canary.append(".canary");
  // A plain search stays linear here: every candidate is "dz" and a digit run, and no
  // candidate can begin inside another's digits.
  if (script.find(canary) != std::string_view::npos) return std::nullopt;
  return WebClientVersion{kScriptPrimary, kScriptSecondary, 0};
}

}  // namespace oriel_core::version
