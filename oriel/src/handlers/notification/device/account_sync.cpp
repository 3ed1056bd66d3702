// The "devices" child of an account_sync notification: the account's own device list as
// the server holds it replaces the stored record of the own user (the raw id carried over).

#include "device_registry/device_sync_host.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include <fmt/format.h>

#include "oriel/cache_store/key_text.hpp"
#include "handlers/notification/device.hpp"
#include "stanza/devices_account_sync.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;

namespace {

std::shared_ptr<spdlog::logger> account_sync_log() { return oriel_core::log::logger("Client/AccountSync"); }

std::string optional_log(const std::optional<Jid>& jid) {
  return jid ? fmt::format("Some({:?})", ObservedJid{jid->to_non_ad()}.to_string()) : std::string("None");
}

}  // namespace

asio::awaitable<void> DeviceNotifications::handle_account_sync_devices(SharedNode notification,
                                                  const oriel_binary::NodeRef* devices) {
  auto read = stanza::devices::AccountSyncDevices::read(notification->root(), *devices);
  if (!read) {
    account_sync_log()->warn("account_sync devices missing required 'from' attribute");
    co_return;
  }
  const auto snap = ctx_.persistence_manager()->get_device_snapshot();
  if (!read->is_from_own_account(snap->device.pn, snap->device.lid)) {
    account_sync_log()->warn("Received account_sync devices for non-self user: {} (our PN: {}, LID: {})",
                             ObservedJid{read->from}.to_string(), optional_log(snap->device.pn),
                             optional_log(snap->device.lid));
    co_return;
  }
  if (read->devices.empty()) {
    account_sync_log()->debug("account_sync devices list is empty");
    co_return;
  }
  auto host = needs_.devices->device_sync_host();
  if (!host) co_return;
  auto parts = host->registry_parts();
  const std::string user(read->from.user_view());
  const auto now_secs = oriel_core::time::now_secs();
  auto guard = co_await parts.topology().lock_registry();
  // Loaded under the lock, so the raw id carried over cannot change before the write.
  auto stored = co_await device_registry::load_device_record(parts, user);
  auto record = read->to_record(now_secs, stored ? stored->raw_id : std::nullopt);
  auto written = co_await device_registry::update_device_list_guarded(parts, std::move(record), guard);
  guard.unlock();
  if (!written) {
    account_sync_log()->warn("Failed to update device list from account_sync: {}", written.error().message());
    co_return;
  }
  account_sync_log()->info("Updated own device list from account_sync: {} devices (user: {})", read->devices.size(),
                           cache_store::key_log_form(cache_store::key_ref(user)));
  for (const auto& d : read->devices) {
    account_sync_log()->debug("  Device: {} (key-index: {})", ObservedJid{d.jid}.to_string(),
                              d.key_index ? fmt::format("Some({})", *d.key_index) : std::string("None"));
  }
}

}  // namespace oriel::handlers::notification::device
