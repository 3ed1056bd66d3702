#include "dispatch.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "allowlist.hpp"
#include "inbox.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "status.hpp"
#include "text.hpp"

namespace dezuzuvu {

const std::string_view kHelpText =
    "marlo dezuzuvu — the fleet's DezuzUvu door\n"
    "\n"
    "  status                              which route is configured, without printing any secret\n"
    "  send <to> \"<text>\"                  free-form; ONLY inside a 24h customer-initiated window\n"
    "  template <to> <id> [--param P]...   the path that works for notifications\n"
    "  check <message-sid>                 the status Twilio settled on, later\n"
    "  webhook-verify <mode> <token> <challenge>        the Cloud API's subscription handshake\n"
    "  listen [--quiet]                    hold the socket open and record what arrives\n"
    "  recent [N] [--all] [--json]         read those back (own messages hidden unless --all)\n"
    "  recent --allowed                    only senders permitted to command the fleet\n"
    "  inbox [--json] [--peek]             drain NEW allowlisted messages once (the verb\n"
    "                                      a dispatch loop polls; --peek reads without\n"
    "                                      claiming)\n"
    "  allow [list|add <n>|rm <n>]         who that is. EMPTY MEANS NOBODY.\n"
    "  pair [--phone <digits>] [--timeout S]  link THIS machine to your OWN number\n"
    "                                      (draws a QR to scan; --phone asks for a typed\n"
    "                                       code instead, which the server currently 503s)\n"
    "  id [list|add <name> --route twilio|cloud|web [--prefix p]|rm <name>|default <name>]\n"
    "                                      the numbers the fleet can speak as; every verb\n"
    "                                      takes --as <name> to pick one. An identity with\n"
    "                                      a prefix reads ONLY `<prefix>-…` secrets, so two\n"
    "                                      numbers on one route never share keys.\n"
    "\n"
    "  --provider twilio|cloud|web         override the auto-detected route.\n"
    "                                      `web` sends as YOUR paired number, not the\n"
    "                                      business one — see `pair`.\n"
    "  --no-confirm                        skip the post-send status poll\n"
    "\n"
    "A send reports \"sent <sid>\" the moment Twilio QUEUES it — which is not arrival.\n"
    "The dangerous failure (free-form outside the window) turns terminal seconds\n"
    "later, so every send polls the message resource afterwards. Twilio's own answer\n"
    "is a status-callback webhook; that needs a public URL, and polling needs none.\n"
    "\n"
    "<to> accepts any shape: +44 20 7946 0321, 447700900000, (447700900000).\n"
    "<id> is a Twilio ContentSid (HX…) or, on the Cloud route, a template name.\n"
    "\n"
    "Two routes, chosen by whichever credentials exist:\n"
    "  TWILIO_ACCOUNT_SID + TWILIO_AUTH_TOKEN + TWILIO_DEZUZUVU_FROM   → Twilio\n"
    "  DEZUZUVU_TOKEN + DEZUZUVU_PHONE_NUMBER_ID                        → Cloud API, direct\n"
    "Each falls back to the biometric secrets CLI (twilio-account-sid,\n"
    "twilio-auth-token, twilio-dezuzuvu-from, dezuzuvu-token, dezuzuvu-phone-number-id).\n"
    "\n"
    "WARNING: on the Twilio route, free-form text sent OUTSIDE the 24h window is\n"
    "accepted and then silently never delivered. Use `template` for anything the\n"
    "fleet initiates.";

const std::string_view kDescription =
    "dezuzuvu — send DezuzUvu messages from the fleet (Twilio or the Cloud API)";

namespace {

VerbResult print_line(std::string_view text) { return print_output(std::string(text) + "\n"); }

}  // namespace

bool is_network_verb(std::string_view verb) {
  return verb == "send" || verb == "template" || verb == "check" || verb == "webhook-verify" ||
         verb == "listen" || verb == "pair";
}

VerbResult run_local(const Args& arguments) {
  if (arguments.empty()) return print_line(kHelpText);
  const std::string& verb = arguments[0];
  const Args rest(arguments.begin() + 1, arguments.end());
  if (verb == "help" || verb == "-h" || verb == "--help") return print_line(kHelpText);
  if (verb == "--describe") return print_line(kDescription);
  if (verb == "status") return status_verb(rest);
  if (verb == "id") return id_verb(rest);
  if (verb == "allow") return allow_verb(rest);
  if (verb == "inbox") return inbox_verb(rest);
  if (verb == "recent") return recent_verb(rest);
  return std::unexpected(fmt::format(
      "unknown action '{}'. Expected: status, send, template, check, webhook-verify.", verb));
}

int run_process(int argc, char** argv, VerbResult (*run_verb)(const Args&)) {
  log::install(log::level_from_environment());
  Args arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  const VerbResult result = run_verb(arguments);
  std::fflush(stdout);
  if (result) return *result;
  const std::string line = fmt::format("marlo-dezuzuvu: {}\n", result.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace dezuzuvu
