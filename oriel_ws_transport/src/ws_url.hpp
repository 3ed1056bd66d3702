#pragma once
// The parts of a WebSocket URL that opening a connection needs.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace oriel_ws_transport::detail {

struct WsUrl {
  std::string scheme;       // lower case
  std::string host;         // without the brackets of an IPv6 literal
  std::uint16_t port = 0;   // the URL's port, else the scheme's default
  bool explicit_port = false;
  bool ipv6_literal = false;
  std::string target;       // path and query as the request line carries them ("/" at least)
};

// Parses an absolute URL "scheme://host[:port][/path][?query][#fragment]". The error is
// the parser's reason ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv6 address", "invalid domain character"). User info is refused as invalid.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// The value of the Host header: the host (bracketed when IPv6), and ":port" when the URL
// gave one.
std::string host_header(const WsUrl& url);

// Whether `value` may be sent as an HTTP header value: every byte a visible ASCII
// character, a space or a tab. The error is the reason text.
std::expected<void, std::string> check_header_value(std::string_view value);

}  // namespace oriel_ws_transport::detail
