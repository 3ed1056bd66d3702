#include "ws_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address_v6.hpp>

namespace oriel_ws_transport::detail {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Characters a host name may hold: letters, digits and the few marks domain names use.
bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  using Unexpected = std::unexpected<std::string>;
  WsUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + colon, is_scheme_char)) {
    return Unexpected("relative URL without a base");
  }
  out.scheme.assign(url.substr(0, colon));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return Unexpected("empty host");
  rest.remove_prefix(2);
  auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return Unexpected("invalid domain character");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Unexpected("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return Unexpected("invalid IPv6 address");
    out.ipv6_literal = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Unexpected("invalid IPv6 address");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = authority.substr(pc + 1);
      has_port = true;
    }
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return Unexpected("invalid domain character");
  }
  if (host.empty()) return Unexpected("empty host");
  out.host.assign(host);
  if (!out.ipv6_literal) {
    std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }

  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535) {
      return Unexpected("invalid port number");
    }
    out.port = static_cast<std::uint16_t>(value);
    out.explicit_port = true;
  } else {
    out.port = out.scheme == "ws" ? 80 : 443;
  }

  std::string_view path_query = tail.substr(0, tail.find('#'));
  out.target = path_query.empty() || path_query[0] != '/' ? "/" + std::string(path_query) : std::string(path_query);
  return out;
}

std::string host_header(const WsUrl& url) {
  std::string out = url.ipv6_literal ? "[" + url.host + "]" : url.host;
  if (url.explicit_port) out += ":" + std::to_string(url.port);
  return out;
}

std::expected<void, std::string> check_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::unexpected(std::string("failed to parse header value"));
  }
  return {};
}

}  // namespace oriel_ws_transport::detail
