#pragma once
// The verbs of the API routes (Twilio and the Cloud API): send, template, check and
// webhook-verify.
//
// Each takes the verb's arguments exactly as the dispatcher received them (everything
// after the verb word) and returns an exit status or a one-line error text
// (verb_result.hpp). What they need is read from the arguments and the local state
// through these helpers:
//   - positionals / flag_values / first_flag_value / has_flag / normalise (args.hpp);
//   - sending_identity (send, template) and named_identity (check) (registry.hpp);
//   - fleet_home / config_dir (fleet_home.hpp) for the config directory;
//   - credentials / twilio_credentials / source_label (credentials.hpp).
// `send` hands the web route over to send_via_web (web_verbs.hpp).
// All run on the calling (main) thread.

#include "verb_result.hpp"

namespace dezuzuvu {

// send <to> <text> [--as <name>] [--provider <route>] [--no-confirm]
VerbResult send_verb(const Args& args);

// template <to> <name> [--lang <code>] [--param <value>]... [--as <name>]
//          [--provider <route>] [--no-confirm]
VerbResult template_verb(const Args& args);

// check <message-sid> [--as <name>]
VerbResult check_verb(const Args& args);

// webhook-verify <mode> <token> <challenge>
VerbResult webhook_verify_verb(const Args& args);

}  // namespace dezuzuvu
