/*
 * Decides, for one text, which written form the encoder should use, and finds the offsets at which
 * a JID-like text splits into user, device and server. classify_string_hint tries the forms in a
 * fixed order, from the token tables through packed digits to a JID, and falls back to raw.
 * parse_jid_meta does the splitting and takes the domain byte from ad_domain_of. Nothing is stored
 * between calls.
 */
#include "oriel_binary/string_hint.hpp"

#include "oriel_binary/jid.hpp"
#include "oriel_binary/token.hpp"

namespace oriel_binary::encoder {

namespace {

// An optional '+', then digits, value at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view t) noexcept {
  auto r = parse_unsigned_max(t, 255);
  if (!r) return std::nullopt;
  return static_cast<std::uint8_t>(*r);
}

bool all_nibble(std::string_view s) noexcept {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

bool all_hex(std::string_view s) noexcept {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint8_t> ad_domain_of(std::string_view st) noexcept {
  if (st == servers::USER_SERVER) return 0;
  if (st == "lid") return 1;
  if (st == "hosted") return 128;
  if (st == servers::HOSTED_LID_SERVER) return 129;
  return std::nullopt;
}

std::optional<JidMeta> parse_jid_meta(std::string_view s) noexcept {
  auto at = s.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view server = s.substr(at + 1);
  std::size_t user_end = at;
  std::optional<std::uint8_t> device;
  // A suffix is cut off only if it parses as a u8. In "123:300@lid" the 300 is above 255, so
  // user_end stays at 7 and the colon remains part of the user.
  if (auto c = s.substr(0, user_end).find(':'); c != std::string_view::npos) {
    if (auto d = parse_u8(s.substr(c + 1, user_end - c - 1))) {
      device = d;
      user_end = c;
    }
  }
  if (auto u = s.substr(0, user_end).find('_'); u != std::string_view::npos) {
    if (parse_u8(s.substr(u + 1, user_end - u - 1))) user_end = u;
  }
  auto domain = ad_domain_of(server);
  // Both offsets must fit a byte, and the server starts at at + 1, so 254 is the last position
  // allowed for the '@'.
  if (user_end > 255 || at > 254) return std::nullopt;
  auto ue = static_cast<std::uint8_t>(user_end);
  auto ss = static_cast<std::uint8_t>(at + 1);
  if (device && domain) return JidMeta::ad(*domain, *device, ue, ss);
  return JidMeta::pair(ue, ss);
}

StringHint classify_string_hint(std::string_view s) noexcept {
  if (s.empty()) return StringHint::empty();
  if (s.size() <= token::kMaxTokenLen) {
    if (auto t = token::lookup(s)) {
      return t->is_double ? StringHint::double_token(t->dict, t->index) : StringHint::token(t->index);
    }
  }
  // Nibble is tried before hex because a text of digits only, such as "123", passes both tests.
  if (all_nibble(s)) return StringHint::nibble();
  if (all_hex(s)) return StringHint::hex();
  if (s.size() > token::kMaxTokenLen) return StringHint::raw();
  if (auto m = parse_jid_meta(s)) {
    // A text is written in a JID form only when its server part names a known server
    // (or an AD domain applies); otherwise the reader would refuse the pair.
    if (m->kind == JidMeta::Kind::Ad || server_parse_known(s.substr(m->server_start))) {
      return StringHint::jid_shape(*m);
    }
  }
  return StringHint::raw();
}

}  // namespace oriel_binary::encoder
