#include "web_verbs.hpp"

namespace dezuzuvu {
namespace {

VerbResult web_route_not_built() {
  return std::unexpected(std::string("the web route (companion-device client) is not built yet"));
}

}  // namespace

VerbResult listen_verb(const Args& /*args*/) { return web_route_not_built(); }

VerbResult pair_verb(const Args& /*args*/) { return web_route_not_built(); }

VerbResult send_via_web(const WebSend& /*send*/) { return web_route_not_built(); }

}  // namespace dezuzuvu
