#include <gtest/gtest.h>

#include "ws_url.hpp"

namespace oriel_ws_transport::detail {
namespace {

struct UrlCase {
  const char* url;
  const char* host;  // empty: the parse fails with `error`
  std::uint16_t port;
  const char* target;
  const char* host_header;
  const char* error;
};

TEST(WsUrl, ParsesTheParts) {
  const UrlCase cases[] = {
      {"wss://web.dezuzuvu.com/ws/chat", "web.dezuzuvu.com", 443, "/ws/chat", "web.dezuzuvu.com", ""},
      {"wss://127.0.0.1:8443/ws/chat?x=1#f", "127.0.0.1", 8443, "/ws/chat?x=1", "127.0.0.1:8443", ""},
      {"WSS://[::1]:9/", "::1", 9, "/", "[::1]:9", ""},
      {"wss://host", "host", 443, "/", "host", ""},
      {"ws/chat", "", 0, "", "", "relative URL without a base"},
      {"wss:///ws/chat", "", 0, "", "", "empty host"},
      {"wss://host:70000/", "", 0, "", "", "invalid port number"},
      {"wss://host:12a/", "", 0, "", "", "invalid port number"},
      {"wss://[::zz]/", "", 0, "", "", "invalid IPv6 address"},
      {"wss://user@host/", "", 0, "", "", "invalid domain character"},
      {"wss://ho st/", "", 0, "", "", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_ws_url(c.url);
    if (std::string(c.host).empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(host_header(*parsed), c.host_header);
  }
}

TEST(WsUrl, HeaderValuesAreVisibleAsciiSpaceOrTab) {
  EXPECT_TRUE(check_header_value("https://web.dezuzuvu.com"));
  EXPECT_TRUE(check_header_value("a b\tc"));
  EXPECT_FALSE(check_header_value("a\r\nb"));
  EXPECT_FALSE(check_header_value("\x7f"));
  EXPECT_EQ(check_header_value("\x80").error(), "failed to parse header value");
}

}  // namespace
}  // namespace oriel_ws_transport::detail
