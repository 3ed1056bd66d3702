#include "oriel_binary/jid.hpp"

#include <fmt/format.h>

namespace oriel_binary {

namespace {

constexpr std::array<std::string_view, kServerCount> kTexts = {
    servers::USER_SERVER, "lid",  servers::GROUP_SERVER, "broadcast", "newsletter",
    "hosted", servers::HOSTED_LID_SERVER, "msgr", "interop", "bot",
    servers::LEGACY_USER_SERVER, "call"};

// Digits with an optional '+', value at most 65,535; anything else is no number.
std::optional<std::uint16_t> lenient(std::string_view t) noexcept {
  auto r = parse_unsigned_max(t, 65535);
  if (!r) return std::nullopt;
  return static_cast<std::uint16_t>(*r);
}

struct Split {
  std::string_view user;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
};

// Splits the user part U for a known server kind.
Split split_user(std::string_view u, Server s) noexcept {
  Split r;
  if (s == Server::Pn) {
    if (auto c = u.rfind(':'); c != std::string_view::npos) {
      r.user = u.substr(0, c);
      r.device = lenient(u.substr(c + 1)).value_or(0);
    } else if (auto d = u.rfind('.'); d != std::string_view::npos) {
      if (auto n = lenient(u.substr(d + 1))) {
        r.user = u.substr(0, d);
        r.device = *n;
      } else {
        r.user = u;
      }
    } else {
      r.user = u;
    }
    return r;
  }
  std::string_view rest = u;
  if (auto c = u.rfind(':'); c != std::string_view::npos) {
    rest = u.substr(0, c);
    r.device = lenient(u.substr(c + 1)).value_or(0);
  }
  r.user = rest;
  if (s == Server::Lid) return r;
  if (auto d = rest.rfind('.'); d != std::string_view::npos) {
    if (auto n = lenient(rest.substr(d + 1)); n && *n < 256) {
      r.agent = static_cast<std::uint8_t>(*n);
      r.user = rest.substr(0, d);
    }
  }
  return r;
}

void fnv(std::uint64_t& h, std::uint8_t b) noexcept {
  h ^= b;
  h *= 0x100000001b3ULL;
}

struct StringSink {
  std::string& out;
  bool write(std::string_view s) {
    out.append(s);
    return true;
  }
};

struct OstreamSink {
  std::ostream& os;
  bool write(std::string_view s) {
    os << s;
    return static_cast<bool>(os);
  }
};

// Renders in a stack buffer and writes once; falls back to piecewise writes beyond 64 bytes.
void stream_jid(std::ostream& os, std::string_view user, Server s, std::uint8_t a,
                std::uint16_t d) {
  JidStackWriter w;
  if (write_jid_fallible(w, user, s, a, d)) {
    os << w.view();
  } else {
    OstreamSink sink{os};
    write_jid_fallible(sink, user, s, a, d);
  }
}

}  // namespace

std::string_view server_text(Server s) noexcept {
  auto i = static_cast<std::size_t>(s);
  return i < kServerCount ? kTexts[i] : std::string_view();
}

std::optional<Server> server_parse_known(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kServerCount; ++i) {
    if (kTexts[i].size() == text.size() && kTexts[i] == text) return static_cast<Server>(i);
  }
  return std::nullopt;
}

std::string JidError::display() const {
  if (kind_ == Kind::InvalidFormat) return fmt::format("Invalid JID format: {}", message_);
  return fmt::format("Failed to parse component: {}", int_error_text(int_kind_));
}

std::string JidError::debug() const {
  if (kind_ == Kind::InvalidFormat) return fmt::format("InvalidFormat(\"{}\")", message_);
  static constexpr std::string_view kKinds[] = {"Empty", "InvalidDigit", "PosOverflow",
                                                "NegOverflow"};
  return fmt::format("Parse(ParseIntError {{ kind: {} }})",
                     kKinds[static_cast<int>(int_kind_)]);
}

Expected<Server, JidError> server_try_from(std::string_view text) {
  if (auto s = server_parse_known(text)) return *s;
  return Unexpected(JidError::invalid_format(fmt::format("unknown server: {}", text)));
}

JidScan parse_jid_scan(std::string_view text) noexcept {
  JidScan r;
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return r;
  r.server_text = text.substr(at + 1);
  auto s = server_parse_known(r.server_text);
  if (!s) {
    r.status = JidScan::Status::UnknownServer;
    r.user = text.substr(0, at);
    return r;
  }
  Split sp = split_user(text.substr(0, at), *s);
  r.status = JidScan::Status::Ok;
  r.server = *s;
  r.user = sp.user;
  r.agent = sp.agent;
  r.device = sp.device;
  return r;
}

Expected<Jid, JidError> Jid::from_str(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) {
    std::string_view st = at == std::string_view::npos ? text : text.substr(1);
    if (auto s = server_parse_known(st)) return Jid(std::string_view(), *s);
    return Unexpected(JidError::invalid_format(fmt::format("unknown server '{}'", st)));
  }
  std::string_view u = text.substr(0, at);
  std::string_view st = text.substr(at + 1);
  if (auto s = server_parse_known(st)) {
    Split sp = split_user(u, *s);
    return Jid(CompactString(sp.user), *s, sp.agent, sp.device, 0);
  }
  std::string_view rest = u;
  if (auto c = u.rfind(':'); c != std::string_view::npos) {
    auto dev = parse_unsigned_max(u.substr(c + 1), 65535);
    if (!dev) return Unexpected(JidError::parse(dev.error()));
    rest = u.substr(0, c);
  }
  if (auto d = rest.rfind('.'); d != std::string_view::npos) {
    if (auto n = lenient(rest.substr(d + 1)); n && *n >= 256) {
      return Unexpected(
          JidError::invalid_format(fmt::format("Agent component out of range: {}", *n)));
    }
  }
  return Unexpected(JidError::invalid_format(fmt::format("unknown server: {}", st)));
}

Jid Jid::with_device(std::uint16_t d) const {
  Jid j = *this;
  j.device = d;
  return j;
}

Jid Jid::with_device_hosting(std::uint16_t d, bool hosted) const {
  Jid j = with_device(d);
  switch (j.server) {
    case Server::Pn:
    case Server::Hosted:
      j.server = hosted ? Server::Hosted : Server::Pn;
      break;
    case Server::Lid:
    case Server::HostedLid:
      j.server = hosted ? Server::HostedLid : Server::Lid;
      break;
    default:
      break;
  }
  return j;
}

Jid Jid::to_non_ad() const {
  Jid j = *this;
  j.agent = 0;
  j.device = 0;
  return j;
}

std::string_view Jid::user_base() const noexcept {
  std::string_view u = user.view();
  return u.substr(0, u.find(':'));
}

bool Jid::is_status_broadcast() const noexcept {
  return server == Server::Broadcast && user.view() == "status";
}

bool Jid::is_bot() const noexcept {
  if (server == Server::Bot) return true;
  std::string_view u = user.view();
  return server == Server::Pn && device == 0 &&
         (u.starts_with("1313555") || u.starts_with("131655500"));
}

void push_jid_to_string(std::string_view user, Server server, std::uint8_t agent,
                        std::uint16_t device, std::string& out) {
  StringSink sink{out};
  write_jid_fallible(sink, user, server, agent, device);
}

std::string Jid::to_string() const {
  std::string out;
  push_to(out);
  return out;
}

void Jid::push_to(std::string& out) const {
  push_jid_to_string(user.view(), server, agent, device, out);
}

std::string Jid::to_non_ad_string() const {
  std::string_view st = server_text(server);
  std::string out;
  if (user.empty()) {
    out.assign(st);
    return out;
  }
  out.reserve(user.size() + 1 + st.size());
  out.append(user.view());
  out.push_back('@');
  out.append(st);
  return out;
}

std::shared_ptr<const std::string> Jid::to_non_ad_arc_str() const {
  JidStackWriter w;
  if (write_jid_fallible(w, user.view(), server, 0, 0)) {
    return std::make_shared<const std::string>(w.view());
  }
  return std::make_shared<const std::string>(to_non_ad_string());
}

bool operator==(const Jid& a, const Jid& b) noexcept {
  return a.user == b.user && a.server == b.server && a.device == b.device &&
         a.integrator == b.integrator && (a.agent == b.agent || is_agentless(a.server));
}

std::size_t Jid::hash() const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : user.view()) fnv(h, static_cast<std::uint8_t>(c));
  fnv(h, 255);
  fnv(h, static_cast<std::uint8_t>(server));
  fnv(h, static_cast<std::uint8_t>(device >> 8));
  fnv(h, static_cast<std::uint8_t>(device));
  fnv(h, static_cast<std::uint8_t>(integrator >> 8));
  fnv(h, static_cast<std::uint8_t>(integrator));
  fnv(h, is_agentless(server) ? 0 : agent);
  return static_cast<std::size_t>(h);
}

std::ostream& operator<<(std::ostream& os, const Jid& j) {
  stream_jid(os, j.user.view(), j.server, j.agent, j.device);
  return os;
}

std::ostream& operator<<(std::ostream& os, const JidRef& j) {
  stream_jid(os, j.user.view(), j.server, j.agent, j.device);
  return os;
}

std::string JidRef::to_string() const {
  std::string out;
  push_jid_to_string(user.view(), server, agent, device, out);
  return out;
}

bool JidRef::display_eq(std::string_view text) const noexcept {
  struct EqSink {
    std::string_view rest;
    bool write(std::string_view s) noexcept {
      if (!rest.starts_with(s)) return false;
      rest.remove_prefix(s.size());
      return true;
    }
  } sink{text};
  return write_jid_fallible(sink, user.view(), server, agent, device) && sink.rest.empty();
}

}  // namespace oriel_binary
