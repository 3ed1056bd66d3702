#include "oriel_core/version/sw_js.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oriel_core::version {

void PrintTo(const WebClientVersion& v, std::ostream* os) { *os << v.to_string(); }

namespace {

struct Case {
  const char* name;
  std::string script;
  std::optional<std::uint32_t> revision;  // nullopt: no version
};

TEST(ParseSwJs, ReadsTheRevisionOrFallsBackToTheManifestRule) {
  const std::string far_gap(100'000, 'x');
  const Case cases[] = {
      {"quoted revision", R"(self.x={"client_revision":1012345678,"y":2})", 1012345678},
      {"first digits however far away", "client_revision" + far_gap + "=-\"abc 42;77", 42},
      {"first marker counts", "client_revision:5 client_revision:6", 5},
      {"digits before the marker are ignored", "9 client_revision 7", 7},
      {"run reaches the end of the text", "client_revision=123", 123},
      {"leading zeros fit", "client_revision:0004294967295", 4294967295u},
      {"zero revision", "client_revision:0,", 0},
      {"largest 32-bit revision", "client_revision:4294967295}", 4294967295u},
      {"too large falls back to manifest", "client_revision:4294967296 assets-manifest-123456.json", 0},
      {"too large without manifest", "client_revision:4294967296;", std::nullopt},
      {"no digit after marker falls back", "assets-manifest-77.js; client_revision: none", 0},
      {"digits before the marker do not count", "12 client_revision;", std::nullopt},
      {"manifest without canary", "load('assets-manifest-123456.json')", 0},
      {"manifest with its canary", "load('assets-manifest-123456.json'); dz123456.canary", std::nullopt},
      {"canary before the manifest counts too", "dz123456.canary assets-manifest-123456.json", std::nullopt},
      {"canary of another build", "assets-manifest-123456.json dz12345.canary", 0},
      {"manifest with empty run", "assets-manifest-.json", 0},
      {"empty run with its canary", "assets-manifest-.json dz.canary", std::nullopt},
      {"manifest run reaches the end", "assets-manifest-123456", std::nullopt},
      {"manifest marker at the end", "assets-manifest-", std::nullopt},
      {"neither marker", "self.addEventListener('fetch', f);", std::nullopt},
      {"empty script", "", std::nullopt},
      {"multibyte text around the marker", "\xC3\xA9t\xC3\xA9 client_revision \xE2\x80\x94 88\xC3\xA9", 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_sw_js(c.script);
    if (!c.revision) {
      EXPECT_FALSE(got.has_value()) << got->to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (WebClientVersion{2, 3000, *c.revision}));
  }
}

TEST(WebClientVersion, WritesTheThreeNumbersWithFullStops) {
  EXPECT_EQ((WebClientVersion{2, 3000, 1012345678}).to_string(), "2.3000.1012345678");
}

}  // namespace
}  // namespace oriel_core::version
