#include "oriel_binary/jid_forms.hpp"

#include "oriel_core/text/redaction.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <set>

namespace oriel_binary {

// ---- JSON ----

std::string jid_to_json(const Jid& jid) {
  nlohmann::ordered_json j;
  to_json(j, jid);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void to_json(nlohmann::ordered_json& j, const Jid& jid) {
  j = nlohmann::ordered_json::object();
  j["user"] = jid.user.str();
  j["server"] = std::string(server_text(jid.server));
  j["agent"] = jid.agent;
  j["device"] = jid.device;
  j["integrator"] = jid.integrator;
}

void to_json(nlohmann::json& j, const Jid& jid) {
  nlohmann::ordered_json o;
  to_json(o, jid);
  j = nlohmann::json::parse(o.dump());
}

namespace {

Expected<std::uint64_t, std::string> unsigned_field(const nlohmann::json& v, std::string_view name, std::uint64_t max,
                                                    std::string_view type) {
  if (!v.is_number_integer()) {
    return Unexpected(fmt::format("invalid type for `{}`: {}, expected {}", name, v.type_name(), type));
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  return Unexpected(fmt::format("invalid value for `{}`: integer `{}`, expected {}", name, v.dump(), type));
}

Expected<Jid, std::string> jid_from_parts(const nlohmann::json& user, const nlohmann::json& server,
                                          const nlohmann::json& agent, const nlohmann::json& device,
                                          const nlohmann::json& integrator) {
  if (!user.is_string()) return Unexpected(fmt::format("invalid type for `user`: {}, expected a string", user.type_name()));
  auto s = server_from_json(server);
  if (!s) return Unexpected(std::move(s).error());
  auto a = unsigned_field(agent, "agent", 255, "u8");
  if (!a) return Unexpected(std::move(a).error());
  auto d = unsigned_field(device, "device", 65535, "u16");
  if (!d) return Unexpected(std::move(d).error());
  auto i = unsigned_field(integrator, "integrator", 65535, "u16");
  if (!i) return Unexpected(std::move(i).error());
  return Jid(CompactString(user.get_ref<const std::string&>()), *s, static_cast<std::uint8_t>(*a),
             static_cast<std::uint16_t>(*d), static_cast<std::uint16_t>(*i));
}

constexpr std::array<const char*, 5> kKeys = {"user", "server", "agent", "device", "integrator"};

}  // namespace

Expected<Server, std::string> server_from_json(const nlohmann::json& v) {
  if (!v.is_string()) {
    return Unexpected(fmt::format("invalid type: {}, expected a known DezuzUvu server identifier", v.type_name()));
  }
  auto s = server_try_from(v.get_ref<const std::string&>());
  if (!s) return Unexpected(s.error().display());
  return *s;
}

Expected<Jid, std::string> jid_from_json(const nlohmann::json& v) {
  if (v.is_array()) {
    if (v.size() != 5) return Unexpected(fmt::format("invalid length {}, expected struct Jid with 5 elements", v.size()));
    return jid_from_parts(v[0], v[1], v[2], v[3], v[4]);
  }
  if (!v.is_object()) return Unexpected(fmt::format("invalid type: {}, expected struct Jid", v.type_name()));
  for (const char* k : kKeys) {
    if (!v.contains(k)) return Unexpected(fmt::format("missing field `{}`", k));
  }
  return jid_from_parts(v.at("user"), v.at("server"), v.at("agent"), v.at("device"), v.at("integrator"));
}

Expected<Jid, std::string> parse_jid_json(std::string_view text) {
  // Members of the top-level object must not repeat; nested values are not inspected.
  std::set<std::string> seen;
  std::string duplicate;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
      const std::string& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (v.is_discarded()) return Unexpected(std::string("invalid JSON, expected struct Jid"));
  if (!duplicate.empty() && v.is_object()) {
    for (const char* k : kKeys) {
      if (duplicate == k) return Unexpected(fmt::format("duplicate field `{}`", k));
    }
  }
  return jid_from_json(v);
}

void from_json(const nlohmann::json& j, Jid& jid) {
  auto r = jid_from_json(j);
  if (!r) throw nlohmann::json::other_error::create(501, r.error(), &j);
  jid = std::move(*r);
}

// ---- Redaction ----

std::uint64_t observe_token(std::string_view text) { return oriel_core::text::observe_token(text); }

std::string ObservedJid::to_string() const {
  std::string_view u = jid.user.view();
  Server s = jid.server;
  std::string user_part;
  bool replaced = false;
  if (!u.empty() && s != Server::Call) {
    switch (s) {
      case Server::Pn:
      case Server::Hosted:
      case Server::Messenger:
      case Server::Interop:
      case Server::Legacy:
        user_part = oriel_core::text::phone_token(u);
        replaced = true;
        break;
      case Server::Group:
      case Server::Broadcast: {
        auto dash = u.find('-');
        if (dash != std::string_view::npos && dash >= 1) {
          std::string_view digits = u.substr(0, dash);
          if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            user_part = oriel_core::text::phone_token(digits);
            user_part += u.substr(dash);
            replaced = true;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  if (!replaced) return jid.to_string();
  std::string out;
  push_jid_to_string(user_part, s, jid.agent, jid.device, out);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ObservedJid& o) { return os << o.to_string(); }

// ---- Participant hash ----

void push_phash_form_to(const Jid& jid, std::string& out) {
  std::string_view st = server_text(jid.server);
  if (jid.user.empty()) {
    out.append(st);
    return;
  }
  char d[10];
  out.append(jid.user.view());
  out.append(".0:");
  out.append(detail::u32_digits(jid.device, d));
  out.push_back('@');
  out.append(st);
}

// ---- Destination ----

namespace {
std::size_t digit_count(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}
}  // namespace

std::size_t JidDsmDestination::encoded_len() const noexcept {
  std::size_t st = server_text(jid_.server).size();
  if (jid_.user.empty()) return st;
  std::size_t n = jid_.user.size();
  if (jid_.agent != 0 && !is_agentless(jid_.server)) n += 1 + digit_count(jid_.agent);
  if (jid_.device != 0) n += 1 + digit_count(jid_.device);
  return n + 1 + st;
}

}  // namespace oriel_binary
