#pragma once

// The client profile of a web companion: what the device record is created with and what
// the login payload's user agent is built from.

#include <cstdint>
#include <optional>
#include <string>

namespace oriel_core::client_profile {

struct ClientProfile {
  std::string os_label;                      // user agent field 7
  std::string version;                       // user agent fields 5 and 8
  std::string extra;                         // user agent field 6
  std::string language;                      // user agent field 11
  std::string country;                       // user agent field 12
  std::optional<std::string> optional_text;  // user agent field 9
  std::uint32_t platform = 0;                // user agent field 1
  bool is_web = false;                       // the payload carries a web-info block
  bool second_flag = false;                  // carried by the login payload

  // The web companion's profile: "Desktop", "0.1.0", "", "en", "US", none, 14, true, false.
  static ClientProfile web();

  friend bool operator==(const ClientProfile&, const ClientProfile&) = default;
};

}  // namespace oriel_core::client_profile
