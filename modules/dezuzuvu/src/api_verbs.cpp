#include "api_verbs.hpp"

#include <fmt/format.h>

#include "args.hpp"
#include "fleet_home.hpp"
#include "registry.hpp"
#include "web_verbs.hpp"

namespace dezuzuvu {
namespace {

VerbResult api_route_not_built() {
  return std::unexpected(std::string("the API route (Twilio, Cloud API) is not built yet"));
}

}  // namespace

VerbResult send_verb(const Args& args) {
  const Args pos = positionals(args);
  if (pos.size() < 2) return std::unexpected(std::string("usage: dezuzuvu send <to> \"<text>\""));
  const std::string key = "dezuzuvu:" + normalise(pos[0]);
  auto resolved = sending_identity(args);
  if (!resolved) return std::unexpected(resolved.error());
  auto& [identity, provider] = *resolved;
  if (provider && *provider == "web")
    return send_via_web(WebSend{identity, pos[0], pos[1], key, config_dir()});
  return api_route_not_built();
}

VerbResult template_verb(const Args& /*args*/) { return api_route_not_built(); }

VerbResult check_verb(const Args& /*args*/) { return api_route_not_built(); }

VerbResult webhook_verify_verb(const Args& /*args*/) { return api_route_not_built(); }

}  // namespace dezuzuvu
