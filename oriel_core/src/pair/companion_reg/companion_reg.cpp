#include "oriel_core/companion_reg/companion_reg.hpp"

#include <array>
#include <string>

#include "oriel_core/companion_reg/client_profile.hpp"
#include "oriel_core/text/utf8.hpp"

namespace oriel_core {

namespace {

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether `word` stands in `text` (already lower-cased) as a maximal run of letters and
// digits.
bool has_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view CompanionOs::display_name() const {
  static constexpr std::array<std::string_view, 5> kNames = {"Windows", "Mac OS", "Linux",
                                                             "Android", "iOS"};
  return kNames[value_];
}

std::optional<CompanionOs> CompanionOs::classify(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view t = lower;
  if (contains_any(t, {"windows"})) return Windows;
  if (contains_any(t, {"mac", "osx", "darwin"})) return MacOs;
  if (contains_any(t, {"ipad", "iphone"}) || has_word(t, "ios")) return Ios;
  if (contains_any(t, {"android"})) return Android;
  if (contains_any(t,
                   {"linux", "ubuntu", "debian", "fedora", "chrome os", "chromeos", "chromium"}) ||
      has_word(t, "arch") || has_word(t, "cros")) {
    return Linux;
  }
  return std::nullopt;
}

char web_client_type_char(CompanionWebClientType type) {
  auto v = static_cast<unsigned>(type);
  if (v <= 8) return static_cast<char>('1' + v);
  return static_cast<char>('d' + (v - 9));
}

std::optional<std::string_view> web_client_type_browser(CompanionWebClientType type) {
  static constexpr std::array<std::string_view, 9> kBrowsers = {
      "Chrome", "Edge", "Firefox", "IE", "Opera", "Safari", "Chrome", "Chrome", "Chrome"};
  auto v = static_cast<unsigned>(type);
  if (v < kBrowsers.size()) return kBrowsers[v];
  return std::nullopt;
}

CompanionWebClientType web_client_type_for_platform(std::optional<std::int32_t> platform_type) {
  using T = CompanionWebClientType;
  switch (platform_type.value_or(-1)) {
    case 1:
    case 9:
    case 16:
    case 17:
      return T::Chrome;
    case 2:
      return T::Firefox;
    case 3:
      return T::Ie;
    case 4:
      return T::Opera;
    case 5:
      return T::Safari;
    case 6:
      return T::Edge;
    case 7:
      return T::ChromeAlt1;
    case 21:
      return T::ChromeAlt2;
    default:
      return T::OtherWeb;
  }
}

namespace companion_reg {

std::string companion_platform_display(CompanionWebClientType type, std::string_view os_hint) {
  std::optional<CompanionOs> os = CompanionOs::classify(os_hint);
  std::string_view os_name =
      os ? os->display_name() : CompanionOs(CompanionOs::Linux).display_name();
  std::string_view label = web_client_type_browser(type).value_or("Android");
  std::string out;
  out.reserve(label.size() + os_name.size() + 3);
  out.append(label).append(" (").append(os_name).append(")");
  return out;
}

}  // namespace companion_reg

namespace client_profile {

ClientProfile ClientProfile::web() {
  ClientProfile p;
  p.os_label = "Desktop";
  p.version = "0.1.0";
  p.language = "en";
  p.country = "US";
  p.platform = 14;
  p.is_web = true;
  p.second_flag = false;
  return p;
}

}  // namespace client_profile

}  // namespace oriel_core
