#include "api_verbs.hpp"

#include <array>
#include <cstdlib>
#include <iostream>

#include "args.hpp"
#include "comms_adapter/dezuzuvu/cloud.hpp"
#include "comms_adapter/dezuzuvu/twilio.hpp"
#include "comms_adapter/disclose.hpp"
#include "credentials.hpp"
#include "fleet_home.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "web_verbs.hpp"

namespace dezuzuvu {
namespace {

using comms_adapter::Body;
using comms_adapter::Outbound;
using comms_adapter::dezuzuvu::CloudChannel;
using comms_adapter::dezuzuvu::CloudSettings;
using comms_adapter::dezuzuvu::TwilioChannel;
using comms_adapter::dezuzuvu::TwilioSettings;

constexpr std::array<oriel_core::Duration, 3> kPollWaits{
    oriel_core::Duration::from_millis(1200), oriel_core::Duration::from_millis(2000),
    oriel_core::Duration::from_millis(3000)};

constexpr const char* kRejectedHint =
    "\n  hint: outside a 24h customer-initiated window Cloud API accepts only approved "
    "templates \xE2\x80\x94 try `marlo dezuzuvu template <to> <name>`";

VerbResult fail(std::string text) { return std::unexpected(std::move(text)); }

std::ostream& out_of(const ApiSettings& s) { return s.out ? *s.out : std::cout; }
std::ostream& err_of(const ApiSettings& s) { return s.err ? *s.err : std::cerr; }

std::optional<std::string> prefix_of(const std::optional<Identity>& identity) {
  return identity ? identity->prefix : std::nullopt;
}

// Runs one awaitable to its end on a current-thread runtime made for it and dropped
// after it. A runtime that cannot be built, or an escaped exception, becomes the error.
template <class T>
std::expected<T, std::string> run_on_fresh_runtime(const ApiSettings& settings,
                                                   boost::asio::awaitable<T> task) {
  try {
    std::shared_ptr<oriel_core::runtime::AsyncRuntime> runtime =
        settings.runtime ? settings.runtime()
                         : std::make_shared<oriel_core::runtime::CurrentThreadRuntime>();
    return runtime->block_on(std::move(task));
  } catch (const std::exception& e) {
    return std::unexpected("runtime: " + std::string(e.what()));
  }
}

// The wait before one status lookup, then the lookup. `channel` outlives the awaitable.
boost::asio::awaitable<std::expected<std::string, comms_adapter::Error>> wait_then_confirm(
    TwilioChannel& channel, std::string message_id, oriel_core::Duration wait) {
  oriel_core::runtime_impl::DefaultRuntime runtime;
  co_await runtime.sleep(wait);
  co_return co_await channel.confirm(std::move(message_id));
}

TwilioChannel twilio_channel(const TwilioCredentials& creds, const ApiSettings& s) {
  TwilioSettings ts;
  if (!s.twilio_api_base.empty()) ts.api_base = s.twilio_api_base;
  ts.http = s.http;
  if (const auto* key = std::get_if<TwilioApiKey>(&creds.auth)) {
    return TwilioChannel::with_api_key(creds.account_sid, key->sid, key->secret, creds.from,
                                       std::move(ts));
  }
  return TwilioChannel(creds.account_sid, std::get<TwilioAuthToken>(creds.auth).token, creds.from,
                       std::move(ts));
}

Outbound outbound_to(const std::string& recipient, Body body) {
  return Outbound{std::move(body), comms_adapter::Address{normalise(recipient), std::nullopt},
                  false, ""};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> confirm_delivery(
    const std::string& message_id, const std::optional<Identity>& identity,
    const ApiSettings& settings) {
  const auto creds = twilio_credentials(prefix_of(identity));
  if (!creds) return std::unexpected(std::string("confirmation is Twilio-only"));
  TwilioChannel channel = twilio_channel(*creds, settings);
  for (const auto wait : kPollWaits) {
    auto looked_up = run_on_fresh_runtime(settings, wait_then_confirm(channel, message_id, wait));
    if (!looked_up) return std::unexpected(looked_up.error());
    if (!*looked_up) return std::unexpected(looked_up->error().display());
    const std::string& status = **looked_up;
    if (status == "delivered" || status == "read" || status == "failed" ||
        status == "undelivered") {
      return status;
    }
  }
  return std::nullopt;
}

VerbResult deliver(Outbound outbound, const std::optional<std::string>& route,
                   bool confirmation_wanted, const std::optional<Identity>& identity,
                   const ApiSettings& settings) {
  const auto prefix = prefix_of(identity);
  // Both lookups always run, whatever the route.
  const auto twilio = twilio_credentials(prefix);
  const auto cloud = credentials(prefix);

  bool use_twilio;
  if (route) {
    if (*route == "twilio") {
      use_twilio = true;
    } else if (*route == "cloud") {
      use_twilio = false;
    } else {
      return fail("unknown --provider '" + *route + "' (expected: twilio, cloud)");
    }
  } else if (twilio) {
    use_twilio = true;
  } else if (cloud.access_token && cloud.phone_number_id) {
    use_twilio = false;
  } else {
    return fail("no DezuzUvu credentials configured \xE2\x80\x94 see `marlo dezuzuvu status`");
  }

  std::unique_ptr<comms_adapter::Channel> channel;
  if (use_twilio) {
    if (!twilio) {
      return fail(
          "twilio needs an account sid, a credential (API key sid+secret, or auth token) and a "
          "sender number \xE2\x80\x94 see `marlo dezuzuvu status`");
    }
    channel = std::make_unique<TwilioChannel>(twilio_channel(*twilio, settings));
  } else {
    if (!cloud.access_token) {
      return fail("no access token \xE2\x80\x94 set DEZUZUVU_TOKEN or store `dezuzuvu-token`");
    }
    if (!cloud.phone_number_id) {
      return fail(
          "no phone number id \xE2\x80\x94 set DEZUZUVU_PHONE_NUMBER_ID or store "
          "`dezuzuvu-phone-number-id`");
    }
    CloudSettings cs;
    if (!settings.cloud_base_url.empty()) cs.base_url = settings.cloud_base_url;
    cs.http = settings.http;
    channel = std::make_unique<CloudChannel>(cloud.phone_number_id->value,
                                             cloud.access_token->value, std::move(cs));
  }

  auto sent = run_on_fresh_runtime(settings, channel->send(std::move(outbound)));
  channel.reset();
  if (!sent) return fail(sent.error());
  if (!*sent) {
    std::string text = sent->error().display();
    if (sent->error().kind == comms_adapter::ErrorKind::Rejected) text += kRejectedHint;
    return fail(std::move(text));
  }
  const std::string id = (*sent)->id;
  out_of(settings) << "sent " << id << "\n" << std::flush;

  if (confirmation_wanted && use_twilio) {
    // An accepted send without a message id has nothing to look up.
    if (id.empty()) {
      err_of(settings) << "no status poll: the send was accepted without a message id\n";
      return 0;
    }
    auto status = confirm_delivery(id, identity, settings);
    if (!status) {
      return fail(status.error() +
                  "\n  the send was ACCEPTED and then failed \xE2\x80\x94 this is the "
                  "asynchronous drop");
    }
    if (!*status) {
      out_of(settings) << "status still in flight \xE2\x80\x94 re-check with `dezuzuvu check "
                       << id << "`\n";
    } else {
      out_of(settings) << "status " << **status << "\n";
    }
    out_of(settings).flush();
  }
  return 0;
}

VerbResult send_verb(const Args& args) { return send_verb(args, ApiSettings{}); }

VerbResult send_verb(const Args& args, const ApiSettings& settings) {
  const Args pos = positionals(args);
  // A recipient without a single digit has no address on any route.
  if (pos.size() < 2 || normalise(pos[0]).empty()) {
    return fail("usage: dezuzuvu send <to> \"<text>\"");
  }
  const std::string key = "dezuzuvu:" + normalise(pos[0]);
  const auto config = config_dir();

  // The first-contact rule comes before the identity, so its note may precede an error.
  auto enforced = comms_adapter::disclose::enforce(config, key, pos[1]);
  if (enforced.prepended) {
    err_of(settings) << "disclosure prepended (first contact in 24h)\n" << std::flush;
  }

  auto resolved = sending_identity(args);
  if (!resolved) return fail(resolved.error());
  auto& [identity, route] = *resolved;
  if (route && *route == "web") {
    return send_via_web(WebSend{identity, pos[0], enforced.text, key, config});
  }

  VerbResult result = deliver(outbound_to(pos[0], Body{Body::Text{std::move(enforced.text)}}),
                              route, !has_flag(args, "--no-confirm"), identity, settings);
  if (result && *result == 0) {
    // The message went out; a failure to remember that changes nothing of the result.
    (void)comms_adapter::disclose::record(config, key);
  }
  return result;
}

VerbResult template_verb(const Args& args) { return template_verb(args, ApiSettings{}); }

VerbResult template_verb(const Args& args, const ApiSettings& settings) {
  const Args pos = positionals(args);
  if (pos.size() < 2 || normalise(pos[0]).empty()) {
    return fail("usage: dezuzuvu template <to> <name> [--lang en_GB] [--param X]...");
  }
  const std::string language = first_flag_value(args, "--lang").value_or("en");
  auto resolved = sending_identity(args);
  if (!resolved) return fail(resolved.error());
  auto& [identity, route] = *resolved;
  if (route && *route == "web") {
    return fail(
        "templates are an API-route concept \xE2\x80\x94 the web route sends free-form text");
  }
  Body body{Body::Template{pos[1], language, flag_values(args, "--param")}};
  return deliver(outbound_to(pos[0], std::move(body)), route, !has_flag(args, "--no-confirm"),
                 identity, settings);
}

VerbResult check_verb(const Args& args) { return check_verb(args, ApiSettings{}); }

VerbResult check_verb(const Args& args, const ApiSettings& settings) {
  const Args pos = positionals(args);
  // An empty sid would look up the Messages collection itself.
  if (pos.empty() || pos[0].empty()) return fail("usage: dezuzuvu check <message-sid>");
  auto identity = named_identity(args);
  if (!identity) return fail(identity.error());
  auto status = confirm_delivery(pos[0], *identity, settings);
  if (!status) return fail(status.error());
  out_of(settings) << (*status ? **status : std::string("still in flight")) << "\n" << std::flush;
  return 0;
}

VerbResult webhook_verify_verb(const Args& args) {
  return webhook_verify_verb(args, ApiSettings{});
}

VerbResult webhook_verify_verb(const Args& args, const ApiSettings& settings) {
  const char* expected = std::getenv("DEZUZUVU_VERIFY_TOKEN");
  std::string printed;
  auto result = comms_adapter::dezuzuvu::webhook_verify(
      positionals(args), expected ? std::optional<std::string>(expected) : std::nullopt, printed);
  if (!result) return fail(result.error());
  out_of(settings) << printed << std::flush;
  return static_cast<std::uint8_t>(*result);
}

}  // namespace dezuzuvu
