#pragma once
// The verbs of the API routes (Twilio and the Cloud API): send, template, check and
// webhook-verify.
//
// Each takes the verb's arguments exactly as the dispatcher received them (everything
// after the verb word) and returns an exit status or a one-line error text
// (verb_result.hpp). The identity comes from the registry (registry.hpp), credentials
// from the lookup of credentials.hpp, the first-contact record from
// comms_adapter::disclose under config_dir(). `send` hands the web route over to
// send_via_web (web_verbs.hpp). All run on the calling (main) thread; each API request
// runs on a current-thread runtime built for it and dropped after it.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "comms_adapter/channel.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_http_client/http_client.hpp"
#include "registry.hpp"
#include "verb_result.hpp"

namespace dezuzuvu {

// Where the API verbs send their requests, run them and write their lines. The defaults
// are the real services, a new current-thread runtime for each request, and standard
// output and error; tests replace them. Nothing from outside input ever sets these.
struct ApiSettings {
  std::string twilio_api_base;  // empty: the Twilio channel's default origin
  std::string cloud_base_url;   // empty: the Cloud API channel's default base URL
  std::shared_ptr<oriel_http_client::HttpClient> http;  // none: a default client
  // The runtime of one request (and of the wait before a status lookup); none: a new
  // CurrentThreadRuntime, dropped after the request.
  std::function<std::shared_ptr<oriel_core::runtime::AsyncRuntime>()> runtime;
  std::ostream* out = nullptr;  // none: standard output
  std::ostream* err = nullptr;  // none: standard error
};

// send <to> <text> [--as <name>] [--provider <route>] [--no-confirm]
VerbResult send_verb(const Args& args);
VerbResult send_verb(const Args& args, const ApiSettings& settings);

// template <to> <name> [--lang <code>] [--param <value>]... [--as <name>]
//          [--provider <route>] [--no-confirm]
VerbResult template_verb(const Args& args);
VerbResult template_verb(const Args& args, const ApiSettings& settings);

// check <message-sid> [--as <name>]
VerbResult check_verb(const Args& args);
VerbResult check_verb(const Args& args, const ApiSettings& settings);

// webhook-verify <mode> <token> <challenge>; the expected token is DEZUZUVU_VERIFY_TOKEN.
VerbResult webhook_verify_verb(const Args& args);
VerbResult webhook_verify_verb(const Args& args, const ApiSettings& settings);

// Sends one message over the chosen API route and, after a Twilio send, polls its status.
VerbResult deliver(comms_adapter::Outbound outbound, const std::optional<std::string>& route,
                   bool confirmation_wanted, const std::optional<Identity>& identity,
                   const ApiSettings& settings);

// Up to three status lookups of a Twilio message, after waits of 1.2 s, 2 s and 3 s; each
// wait holds the calling thread on the lookup's own runtime. Answers the final status ("delivered", "read"), nothing when it is still in flight
// after the third, or the error text.
std::expected<std::optional<std::string>, std::string> confirm_delivery(
    const std::string& message_id, const std::optional<Identity>& identity,
    const ApiSettings& settings);

}  // namespace dezuzuvu
