// Unknown-device sync: a user whose device list is stale is fetched at once in a detached
// task, or queued while offline delivery runs and fetched with every other queued user
// when it ends. Lines go out under the receive module's target.

#include <fmt/format.h>

#include "oriel/client/client.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

std::shared_ptr<spdlog::logger> receive_log() { return oriel_core::log::logger("oriel::message::receive"); }

asio::awaitable<void> immediate_device_sync(std::shared_ptr<Client> client, Jid jid) {
  if (auto host = client->device_sync_host()) {
    co_await device_registry::invalidate_device_cache(host->registry_parts(), std::string(jid.user_view()));
  }
  std::vector<Jid> one{jid};
  auto devices = co_await client->get_user_devices(std::move(one));
  if (!devices) receive_log()->warn("Immediate device sync failed: {}", devices.error().message());
}

}  // namespace

asio::awaitable<void> Client::schedule_unknown_device_sync(Jid jid) {
  auto self = shared_from_this();
  const bool offline = offline_sync_metrics.active.load(std::memory_order_acquire);
  if (!co_await pending_device_sync_->add(jid)) co_return;
  if (offline) {
    receive_log()->debug("Queueing {} for pending device sync (offline)", oriel_binary::ObservedJid{jid}.to_string());
    co_return;
  }
  receive_log()->debug("Triggering immediate device sync for {}", oriel_binary::ObservedJid{jid}.to_string());
  auto task = immediate_device_sync(self, std::move(jid));
  runtime_->spawn_detached(std::move(task));
}

asio::awaitable<void> Client::flush_pending_device_sync() {
  auto self = shared_from_this();
  auto users = co_await pending_device_sync_->take_all();
  if (users.empty()) co_return;
  auto log = oriel_core::log::logger("oriel::client::node_io");
  log->info("Flushing pending device sync for {} users", users.size());
  const std::size_t count = users.size();
  auto devices = co_await get_user_devices(users);
  if (devices) {
    log->info("Pending device sync completed: {} devices across {} users", devices->size(), count);
    co_return;
  }
  for (auto& jid : users) co_await pending_device_sync_->add(std::move(jid));
  log->warn("Pending device sync failed, re-enqueueing {} users: {}", count, devices.error().message());
}

}  // namespace oriel::client
