#include "oriel_core/companion_reg/companion_reg.hpp"

#include <gtest/gtest.h>

#include "oriel_core/companion_reg/client_profile.hpp"

namespace {

using oriel_core::CompanionOs;
using oriel_core::CompanionWebClientType;
using oriel_core::companion_reg::companion_platform_display;

TEST(CompanionOs, ClassifyRulesInOrder) {
  struct Case {
    const char* text;
    std::optional<CompanionOs::Value> want;
  };
  const Case cases[] = {
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"Windows NT 10.0; Android", CompanionOs::Windows},
      {"macOS", CompanionOs::MacOs},
      {"Macintosh", CompanionOs::MacOs},
      {"xxMACyy", CompanionOs::MacOs},
      {"Darwin 23", CompanionOs::MacOs},
      {"iPhone OS", CompanionOs::Ios},
      {"iOS 17", CompanionOs::Ios},
      {"bios-update", std::nullopt},  // "ios" only counts as a word of its own
      {"my-ios_device", CompanionOs::Ios},
      {"Android 14", CompanionOs::Android},
      {" Ubuntu 22.04 ", CompanionOs::Linux},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)", CompanionOs::Linux},
      {"Arch", CompanionOs::Linux},
      {"archive", std::nullopt},
      {"chrome os", CompanionOs::Linux},
      {"FreeBSD", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = CompanionOs::classify(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value(), *c.want);
    }
  }
  EXPECT_EQ(CompanionOs(CompanionOs::MacOs).display_name(), "Mac OS");
  EXPECT_EQ(CompanionOs(CompanionOs::Ios).display_name(), "iOS");
}

TEST(CompanionReg, WebClientTypeCharsAndPlatformTable) {
  const std::string want = "123456789def";
  for (unsigned v = 0; v < 12; ++v) {
    EXPECT_EQ(oriel_core::web_client_type_char(static_cast<CompanionWebClientType>(v)), want[v]);
  }
  const std::pair<int, unsigned> table[] = {{1, 0}, {2, 2}, {3, 3},  {4, 4},  {5, 5}, {6, 1},
                                            {7, 6}, {9, 0}, {16, 0}, {17, 0}, {21, 7}};
  for (int p = -1; p <= 24; ++p) {
    unsigned want_type = 8;
    for (auto [pt, t] : table) {
      if (pt == p) want_type = t;
    }
    EXPECT_EQ(static_cast<unsigned>(oriel_core::web_client_type_for_platform(p)), want_type) << p;
  }
  EXPECT_EQ(oriel_core::web_client_type_char(oriel_core::web_client_type_for_platform(6)), '2');
  EXPECT_EQ(oriel_core::web_client_type_char(oriel_core::web_client_type_for_platform(0)), '9');
  EXPECT_EQ(
      oriel_core::web_client_type_char(oriel_core::web_client_type_for_platform(std::nullopt)),
      '9');
}

TEST(CompanionReg, PlatformDisplay) {
  EXPECT_EQ(companion_platform_display(CompanionWebClientType::Chrome, "Mac OS X"),
            "Chrome (Mac OS)");
  EXPECT_EQ(companion_platform_display(CompanionWebClientType::AndroidB, ""), "Android (Linux)");
  EXPECT_EQ(companion_platform_display(CompanionWebClientType::Safari, "plan9"), "Safari (Linux)");
  EXPECT_EQ(companion_platform_display(CompanionWebClientType::OtherWeb, "windows"),
            "Chrome (Windows)");
  EXPECT_EQ(companion_platform_display(CompanionWebClientType::Ie, "iPad"), "IE (iOS)");
}

TEST(ClientProfile, WebDefaults) {
  const auto p = oriel_core::client_profile::ClientProfile::web();
  EXPECT_EQ(p.os_label, "Desktop");
  EXPECT_EQ(p.version, "0.1.0");
  EXPECT_EQ(p.extra, "");
  EXPECT_EQ(p.language, "en");
  EXPECT_EQ(p.country, "US");
  EXPECT_FALSE(p.optional_text.has_value());
  EXPECT_EQ(p.platform, 14u);
  EXPECT_TRUE(p.is_web);
  EXPECT_FALSE(p.second_flag);
}

}  // namespace
