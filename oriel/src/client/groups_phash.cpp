// The participant-hash check on the server's ack of a sent message, and the repair of
// what a differing hash shows stale.

#include <utility>

#include "oriel/client/client.hpp"
#include "device_registry/device_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/groups/group_devices.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

auto log() { return oriel_core::log::logger("oriel::send"); }

asio::awaitable<void> run_mismatch(std::shared_ptr<Client> client, Jid destination, std::string ours,
                                   std::string server, bool is_group) {
  co_await client->handle_phash_mismatch(std::move(destination), std::move(ours), std::move(server), is_group);
}

}  // namespace

void Client::check_phash_against_ack(const std::shared_ptr<Client>& client, const oriel_binary::NodeRef& ack,
                                     request::PhashWaiter waiter) {
  auto server = groups::phash_mismatch(ack, waiter.expected_phash);
  if (!server) return;
  const bool is_group = waiter.group.server == oriel_binary::Server::Group;
  auto task = run_mismatch(client, std::move(waiter.group), std::move(waiter.expected_phash), std::move(*server),
                           is_group);
  client->runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> Client::handle_phash_mismatch(Jid destination, std::string ours, std::string server,
                                                    bool is_group) {
  auto self = shared_from_this();
  log()->warn("Phash mismatch for {}: ours={}, server={}. Invalidating caches.",
              oriel_binary::ObservedJid{destination}.to_string(), ours, server);
  const bool group_server = destination.server == oriel_binary::Server::Group;
  const bool status = destination.is_status_broadcast();
  if (!group_server && !status) {
    co_await devices_->invalidate_device_cache(std::string(destination.user_view()));
    if (auto own = pn()) co_await devices_->invalidate_device_cache(std::string(own->user_view()));
  }
  const std::string text = destination.to_string();
  if (group_server || status) {
    bool fallback = false;
    {
      auto held = co_await signal_store_->group_distribution_lock(destination);
      auto reset = co_await reset_sender_key_device_tracking(text);
      if (!reset) {
        log()->warn(
            "phash mismatch: clear_sender_key_devices failed: {} — deleting own sender key as fallback to force "
            "redistribution",
            reset.error());
        const auto snapshot = persistence_->get_device_snapshot();
        for (const auto* own : {&snapshot->device.lid, &snapshot->device.pn}) {
          if (!*own) continue;
          const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(**own);
          const auto name = oriel_signal::protocol::SenderKeyName::from_parts(text, address.as_str());
          co_await signal_store_->cache()->delete_sender_key(name.as_str());
        }
        fallback = true;
      }
    }
    if (fallback) co_await signal_store_->flush_signal_cache_batch_safe_logged("phash-mismatch-fallback");
  } else {
    co_await sender_key_devices_.invalidate(text);
  }
  if (is_group) {
    auto guard = co_await lock_group_metadata(destination);
    co_await guard.invalidate();
  }
}

}  // namespace oriel::client
