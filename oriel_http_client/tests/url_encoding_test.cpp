/*
 * Pins the exact output of two encoders that treat a space differently: path segments turn it into
 * %20, form bodies into a plus sign.
 */
#include "oriel_http_client/url_encoding.hpp"

#include <gtest/gtest.h>

namespace oriel_http_client {
namespace {

TEST(UrlEncoding, SegmentKeepsOnlyUnreservedLettersDigitsAndMarks) {
  // Escaping works per byte with uppercase hex, so the two-byte UTF-8 case yields two escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"SM0123abcdef", "SM0123abcdef"},
      {"a-b_c~d", "a-b_c~d"},
      {"../x", "%2E%2E%2Fx"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"sp ace", "sp%20ace"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_segment(in), out) << in;
}

TEST(UrlEncoding, FormBodyEncodesNamesAndValuesInOrder) {
  EXPECT_EQ(form_urlencode({{"From", "dezuzuvu:+4477"},
                            {"Body", "hi there & bye=1\n"},
                            {"ContentVariables", "{\"1\":\"a\"}"}}),
            "From=dezuzuvu%3A%2B4477&Body=hi+there+%26+bye%3D1%0A&"
            "ContentVariables=%7B%221%22%3A%22a%22%7D");
  EXPECT_EQ(form_urlencode({}), "");
  // An empty value keeps its equals sign, and the asterisk stays literal.
  EXPECT_EQ(form_urlencode({{"a", ""}, {"b", "*-._"}}), "a=&b=*-._");
}

}  // namespace
}  // namespace oriel_http_client
