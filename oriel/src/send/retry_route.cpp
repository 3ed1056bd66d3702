#include "send/retry_route.hpp"

namespace oriel::send {

using oriel_binary::Jid;
using oriel_binary::Server;

namespace {
std::expected<void, oriel_core::Error> refuse(const char* text) { return std::unexpected(oriel_core::Error(text)); }
}  // namespace

bool is_user_device_jid(const Jid& jid) noexcept {
  if (jid.user_view().empty()) return false;
  switch (jid.server) {
    case Server::Pn:
    case Server::Lid:
    case Server::Hosted:
    case Server::HostedLid:
    case Server::Bot: return true;
    default: return false;
  }
}

std::expected<void, oriel_core::Error> validate_pairwise_retry_route(const PairwiseRetryRoute& route,
                                                                     const Jid& encryption_target) {
  if (!is_user_device_jid(encryption_target)) return refuse("pairwise retry encryption target must be a user device JID");
  if (const auto* p = std::get_if<ParticipantRetryRoute>(&route)) {
    if (!is_user_device_jid(p->target)) return refuse("participant retry target must be a user device JID");
    if (p->destination.server == Server::Group) {
      if (!p->addressing_mode) return refuse("group retry requires an addressing mode");
      return {};
    }
    if (p->destination.server == Server::Broadcast && p->destination.user_view() != "status") {
      if (p->addressing_mode) return refuse("broadcast retry must not carry a group addressing mode");
      return {};
    }
    return refuse("participant retry destination must be a group or broadcast list");
  }
  const auto& d = std::get<DirectRetryRoute>(route);
  if (!is_user_device_jid(d.destination)) return refuse("direct retry destination must be a user JID");
  if (d.recipient && !is_user_device_jid(*d.recipient)) return refuse("direct retry recipient must be a user JID");
  return {};
}

}  // namespace oriel::send
