/*
 * Checks the request, response and error types by themselves, with no server or network. The tests
 * cover UTF-8 checking of bodies, header replacement and the search for a status along a chain of
 * causes.
 */
#include "oriel_http_client/http_types.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace oriel_http_client {
namespace {

HttpResponse response_of(std::string_view bytes) {
  HttpResponse r;
  r.body.resize(bytes.size());
  std::memcpy(r.body.data(), bytes.data(), bytes.size());
  return r;
}

TEST(HttpTypes, BodyStringAcceptsOnlyWellFormedUtf8) {
  struct Case {
    std::string_view bytes;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated sequence
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    auto text = response_of(c.bytes).body_string();
    // PrintToString shows unprintable bytes as escapes, which keeps the failure text readable for
    // the malformed cases.
    EXPECT_EQ(text.has_value(), c.ok) << ::testing::PrintToString(std::string(c.bytes));
    if (c.ok) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

// Names are compared by case here: the second "A" replaces the first, while "a" is a separate
// entry, which leaves two headers.
TEST(HttpTypes, WithHeaderReplacesTheSameNameOnly) {
  auto r = HttpRequest::get("https://h/x").with_header("A", "1").with_header("A", "2").with_header(
      "a", "3");
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.body.has_value());
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers.at("A"), "2");
  EXPECT_EQ(r.headers.at("a"), "3");
}

TEST(HttpTypes, StatusIsFoundByWalkingTheCauses) {
  HttpError e = HttpStatusError::into_error(404, "Download failed with status: 404");
  EXPECT_EQ(e.message(), "Download failed with status: 404");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "HTTP status 404");
  EXPECT_EQ(e.status(), 404);

  // Adds a third link: outer wraps a copy of e, whose cause holds 404, so status() has to go two
  // steps down. An error with no status on its chain gives nullopt.
  HttpError outer("version lookup", std::make_shared<HttpError>(e));
  EXPECT_EQ(outer.status(), 404);
  EXPECT_EQ(HttpError("plain").status(), std::nullopt);
}

}  // namespace
}  // namespace oriel_http_client
