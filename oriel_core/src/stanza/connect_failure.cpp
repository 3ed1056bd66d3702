#include "oriel_core/stanza/connect_failure.hpp"

#include "oriel_core/text/parse_int.hpp"

namespace oriel_core::stanza {

namespace {

constexpr std::uint64_t k31Bits = std::uint64_t{1} << 31;

std::optional<std::uint64_t> unsigned_attr(const ConnectFailureStanza::AttrLookup& attr, std::string_view name) {
  auto text = attr(name);
  if (!text) return std::nullopt;
  auto n = oriel_core::text::parse_int<std::uint64_t>(*text);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

ConnectFailureStanza ConnectFailureStanza::parse(const AttrLookup& attr) {
  ConnectFailureStanza s;
  if (auto r = unsigned_attr(attr, "reason"); r && *r < k31Bits) s.reason = static_cast<std::uint32_t>(*r);
  s.location = attr("location");
  if (auto c = unsigned_attr(attr, "code"); c && *c < k31Bits) s.code = static_cast<std::int32_t>(*c);
  s.expire = unsigned_attr(attr, "expire");
  s.message = attr("message");
  s.url = attr("url");
  s.logout_message_header = attr("logout_message_header");
  s.logout_message_subtext = attr("logout_message_subtext");
  s.logout_message_locale = attr("logout_message_locale");
  return s;
}

std::optional<LogoutMessage> ConnectFailureStanza::logout_message() const {
  if (!logout_message_header && !logout_message_subtext) return std::nullopt;
  return LogoutMessage{logout_message_header, logout_message_subtext, logout_message_locale};
}

}  // namespace oriel_core::stanza
