#include "lid_pn_cache/encryption_jid.hpp"

namespace oriel::lid_pn_cache {

using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

Jid with_user(const Jid& jid, std::string_view user, Server server) {
  return Jid(oriel_binary::CompactString(user), server, jid.agent, jid.device, jid.integrator);
}

}  // namespace

boost::asio::awaitable<Jid> resolve_encryption_jid(std::shared_ptr<const LidPnCache> cache, Jid jid) {
  Server target;
  if (jid.server == Server::Pn) {
    target = Server::Lid;
  } else if (jid.server == Server::Hosted) {
    target = Server::HostedLid;
  } else {
    co_return jid;
  }
  auto lid = co_await cache->get_current_lid(jid.user_view());
  if (!lid) co_return jid;
  co_return with_user(jid, *lid, target);
}

boost::asio::awaitable<std::optional<Jid>> swap_pn_lid_namespace(std::shared_ptr<const LidPnCache> cache, Jid jid) {
  if (jid.server == Server::Lid) {
    auto phone = co_await cache->get_phone_number(jid.user_view());
    if (!phone) co_return std::nullopt;
    co_return with_user(jid, *phone, Server::Pn);
  }
  if (jid.server == Server::Pn) {
    auto lid = co_await cache->get_current_lid(jid.user_view());
    if (!lid) co_return std::nullopt;
    co_return with_user(jid, *lid, Server::Lid);
  }
  co_return std::nullopt;
}

}  // namespace oriel::lid_pn_cache
