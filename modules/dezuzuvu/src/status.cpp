#include "status.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "credentials.hpp"
#include "message_db.hpp"
#include "registry.hpp"
#include "session_state.hpp"
#include "text.hpp"

namespace dezuzuvu {
namespace {

std::string_view auth_kind(const TwilioCredentials& t) {
  return std::holds_alternative<TwilioApiKey>(t.auth) ? "api-key" : "auth-token";
}

// The readiness of one identity of the registry, under its own prefix.
std::string identity_state(const Identity& id) {
  if (id.route == "cloud") {
    const auto c = credentials(id.prefix);
    return c.access_token && c.phone_number_id ? "ready" : "not configured";
  }
  if (id.route == "twilio") return twilio_credentials(id.prefix) ? "ready" : "not configured";
  // Ready only when the session's device record holds the account: a failed pair leaves
  // the file behind.
  const auto session = session_path(id.name);
  if (session && session_state(*session) == SessionState::Linked) return "ready";
  return id.route == "web" ? "not paired" : "not configured";
}

// For a web identity whose session still holds history blobs from the phone to apply: one
// line saying how many; empty otherwise.
std::string owed_history_line(const std::string& name) {
  const auto session = session_path(name);
  const std::uint64_t owed = session ? owed_history_blobs(*session) : 0;
  if (owed == 0) return {};
  return fmt::format("  {} history: {} blob(s) from the phone still to apply\n", pad_right("", 20), owed);
}

// For a web identity whose session holds app-state collections the service refused: one
// line naming them and what the next `listen` does; empty otherwise.
std::string refused_line(const std::filesystem::path& session) {
  const auto refused = refused_collections(session);
  if (refused.empty()) return {};
  std::string names;
  for (const auto& n : refused) names += (names.empty() ? "" : ", ") + n;
  return fmt::format("  {} app state refused by the service: {}; the next `listen` asks for {} again\n",
                     pad_right("", 20), names, refused.size() == 1 ? "it" : "them");
}

}  // namespace

VerbResult status_verb(const Args& args) {
  auto named = named_identity(args);
  if (!named) return std::unexpected(named.error());
  const std::optional<std::string> prefix = *named ? (*named)->prefix : std::nullopt;

  const CloudCredentials cloud = credentials(prefix);
  const std::optional<TwilioCredentials> twilio = twilio_credentials(prefix);
  const bool cloud_ready = cloud.access_token && cloud.phone_number_id;
  const std::string route = twilio ? "twilio" : cloud_ready ? "cloud" : "none";
  const std::uint8_t status = route == "none" ? 1 : 0;

  std::string out;
  if (has_flag(args, "--json")) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["route"] = route;
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    t["ready"] = twilio.has_value();
    t["auth"] = twilio ? std::string(auth_kind(*twilio)) : std::string("none");
    t["from"] = twilio ? twilio->from : std::string();
    j["twilio"] = std::move(t);
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["ready"] = cloud_ready;
    nlohmann::ordered_json token = nlohmann::ordered_json::object();
    token["present"] = cloud.access_token.has_value();
    token["source"] = source_label(cloud.access_token);
    token["chars"] = cloud.access_token ? char_count(cloud.access_token->value) : 0;
    c["token"] = std::move(token);
    c["phone_number_id"] = cloud.phone_number_id ? cloud.phone_number_id->value : std::string();
    c["phone_source"] = source_label(cloud.phone_number_id);
    j["cloud"] = std::move(c);
    out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto printed = write_stdout(out); !printed) return std::unexpected(printed.error());
    return status;
  }

  if (twilio) {
    out += fmt::format("twilio  ready  auth {}  from {}\n", auth_kind(*twilio), twilio->from);
  } else {
    out += "twilio  incomplete\n";
    const TwilioParts parts = twilio_parts(prefix);
    const auto part = [&](std::string_view label, bool found) {
      out += fmt::format("          {} {}\n", pad_right(label, 15), found ? "found" : "MISSING");
    };
    part("account sid", parts.account_sid);
    part("api key sid", parts.api_key_sid);
    part("api key secret", parts.api_key_secret);
    part("sender number", parts.sender);
  }
  out += cloud_ready ? "cloud   ready" : "cloud   not configured";
  if (cloud.phone_number_id) out += "  phone-number-id " + cloud.phone_number_id->value;
  out += "\n\n";

  const Registry registry = load_registry();
  for (const auto& [name, id] : registry.identities) {
    Identity named_id = id;
    named_id.name = name;
    const std::string state = identity_state(named_id);
    out += fmt::format("{} {} {} {}\n", name == registry.default_name ? "*" : " ", pad_right(name, 12),
                       pad_right(id.route, 7), state);
    if (id.route == "web" && state == "ready") {
      const auto session = session_path(name);
      if (session && initial_sync_owed(*session)) {
        out += fmt::format("  {} initial sync of the phone's app state still owed: the next `listen` runs it\n",
                           pad_right("", 20));
      }
      if (session) out += refused_line(*session);
    }
    if (id.route == "web") out += owed_history_line(name);
  }
  if (route == "none") {
    out += "route   none — see `marlo dezuzuvu --help`\n";
  } else {
    out += fmt::format("\nroute   {} (auto — override with --provider or --as)\n\n", route);
    out += "note    free-form text only inside a 24h customer-initiated window.\n";
    if (twilio)
      out +=
          "        On Twilio, breaching that is ACCEPTED then silently undelivered —\n"
          "        use `template` for anything the fleet initiates.\n";
  }
  if (auto printed = write_stdout(out); !printed) return std::unexpected(printed.error());
  return status;
}

}  // namespace dezuzuvu
