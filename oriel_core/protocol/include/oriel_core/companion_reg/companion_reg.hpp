#pragma once

// What this companion says about itself while linking: the OS class guessed from an OS or
// user-agent text, the display name shown on the phone and the one-character web client
// type of the QR text and the pair-code request. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oriel_core {

// The OS class of a companion; the values are fixed.
class CompanionOs {
 public:
  enum Value : std::uint8_t { Windows = 0, MacOs = 1, Linux = 2, Android = 3, Ios = 4 };

  constexpr CompanionOs(Value v) : value_(v) {}
  constexpr Value value() const { return value_; }
  // "Windows", "Mac OS", "Linux", "Android", "iOS".
  std::string_view display_name() const;

  // The class an OS or user-agent text names, or none (blank or unrecognised text).
  static std::optional<CompanionOs> classify(std::string_view text);

  friend constexpr bool operator==(CompanionOs, CompanionOs) = default;

 private:
  Value value_;
};

// The web client type: twelve values 0..11. Values 0..8 are browser companions, 9..11
// are shown as Android.
enum class CompanionWebClientType : std::uint8_t {
  Chrome = 0,
  Edge = 1,
  Firefox = 2,
  Ie = 3,
  Opera = 4,
  Safari = 5,
  ChromeAlt1 = 6,
  ChromeAlt2 = 7,
  OtherWeb = 8,
  AndroidA = 9,
  AndroidB = 10,
  AndroidC = 11,
};

// The one-character form: "1".."9" for 0..8, "d", "e", "f" for 9..11.
char web_client_type_char(CompanionWebClientType type);
// The browser label of values 0..8; none for 9..11.
std::optional<std::string_view> web_client_type_browser(CompanionWebClientType type);

// This device's web client type from its device properties' platform type (absent
// counts as -1); every value without an entry of its own maps to OtherWeb.
CompanionWebClientType web_client_type_for_platform(std::optional<std::int32_t> platform_type);

namespace companion_reg {

// "{browser} ({os})" for types 0..8, "Android ({os})" for 9..11; the OS is the display
// name of the class `os_hint` names, "Linux" when it names none.
std::string companion_platform_display(CompanionWebClientType type, std::string_view os_hint);

}  // namespace companion_reg

}  // namespace oriel_core
