#include "text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace comms_adapter::text {
namespace {

std::string lossy(std::string_view bytes) {
  std::vector<std::byte> v(bytes.size());
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return lossy_utf8(v);
}

TEST(ChannelText, LossyDecodingReplacesEachMaximalBadPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ok", "ok"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // one truncated sequence, one mark
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: two marks
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy(in), out);
}

TEST(ChannelText, FirstCharsCountsScalarValues) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 160), "abc");
  EXPECT_EQ(first_chars(std::string(1000, 'x'), 160), std::string(160, 'x'));
}

TEST(ChannelText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n+44 7700\xC2\xA0"), "+44 7700");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space stays
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(ChannelText, Base64OfEachPaddingLength) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("AC1:tok\xFF"), "QUMxOnRva/8=");
}

TEST(ChannelText, IntegerMembersMustFitSigned64AndNotBeFloats) {
  const auto json = nlohmann::json::parse(
      R"({"a":63018,"b":-5,"c":9223372036854775807,"d":9223372036854775808,"e":1.0,"f":"7"})");
  EXPECT_EQ(i64_member(json, "a"), 63018);
  EXPECT_EQ(i64_member(json, "b"), -5);
  EXPECT_EQ(i64_member(json, "c"), INT64_MAX);
  EXPECT_EQ(i64_member(json, "d"), std::nullopt);
  EXPECT_EQ(i64_member(json, "e"), std::nullopt);
  EXPECT_EQ(i64_member(json, "f"), std::nullopt);
  EXPECT_EQ(i64_member(nlohmann::json(), "a"), std::nullopt);
}

}  // namespace
}  // namespace comms_adapter::text
