#include "dispatch.hpp"

#include "api_verbs.hpp"
#include "web_verbs.hpp"

namespace dezuzuvu {

VerbResult run(const Args& arguments) {
  if (arguments.empty() || !is_network_verb(arguments[0])) return run_local(arguments);
  const std::string& verb = arguments[0];
  const Args rest(arguments.begin() + 1, arguments.end());
  if (verb == "send") return send_verb(rest);
  if (verb == "template") return template_verb(rest);
  if (verb == "check") return check_verb(rest);
  if (verb == "webhook-verify") return webhook_verify_verb(rest);
  if (verb == "listen") return listen_verb(rest);
  return pair_verb(rest);
}

int main_entry(int argc, char** argv) { return run_process(argc, argv, run); }

}  // namespace dezuzuvu
