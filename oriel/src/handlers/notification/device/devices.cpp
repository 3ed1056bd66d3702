// The "devices" notification: the pair it names is learned, an add or remove patches the
// stored record of the user under the registry lock (one element at a time), an update
// with a known contact hash schedules a device sync, and every parsed stanza raises a
// device-list update event.

#include "device_registry/device_sync_host.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "oriel/cache_store/key_text.hpp"
#include "handlers/notification/device.hpp"
#include "stanza/devices_patch.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/hkdf.hpp"
#include "handlers/notification/device/device_log.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;
using oriel_binary::Jid;
namespace devices = stanza::devices;

namespace {

std::shared_ptr<spdlog::logger> registry_log() { return oriel_core::log::logger("oriel::client::device_registry"); }

// A user key as it may appear in a log line (phone numbers as their token).

}  // namespace

// A user's stored record loaded under the registry lock, which `guard` holds until the
// patch is written. No record (or no registry bound): nothing to patch.
struct DeviceNotifications::LockedRecord {
  std::shared_ptr<oriel::usync::DeviceSyncHost> host;
  device_registry::RegistryParts parts;
  std::optional<device_registry::RegistryGuard> guard;
  std::optional<store::DeviceListRecord> record;
};

asio::awaitable<DeviceNotifications::LockedRecord> DeviceNotifications::lock_and_load(std::string user) {
  LockedRecord out;
  out.host = needs_.devices->device_sync_host();
  if (!out.host) co_return out;
  out.parts = out.host->registry_parts();
  out.guard.emplace(co_await out.parts.topology().lock_registry());
  out.record = co_await device_registry::load_device_record(out.parts, user);
  co_return out;
}

asio::awaitable<void> DeviceNotifications::handle_devices_notification(SharedNode node) {
  auto parsed = devices::DeviceNotification::try_parse(node->root());
  if (!parsed) {
    device_log()->warn("Failed to parse device notification: {}", parsed.error().message());
    co_return;
  }
  const devices::DeviceNotification& n = *parsed;
  auto host = needs_.devices->device_sync_host();
  if (auto pair = n.lid_pn_mapping(); pair && host) {
    auto learned = co_await host->add_lid_pn_mapping(std::string(pair->first), std::string(pair->second),
                                                     lid_pn_cache::LearningSource::DeviceNotification);
    if (!learned) {
      device_log()->warn("Failed to add LID-PN mapping from device notification: {}", learned.error().message());
    }
  }
  const std::string user(n.from.user_view());
  device_log()->debug("Device notification: user={}, type={}, devices=[{}]", user_log(user),
                      devices::debug_text(n.operation.operation_type), fmt::join(n.operation.device_ids(), ", "));
  switch (n.operation.operation_type) {
    case devices::DeviceNotificationType::Add:
      for (const auto& element : n.operation.devices) {
        co_await patch_device_add(user, element, n.operation.key_index);
      }
      break;
    case devices::DeviceNotificationType::Remove:
      for (const auto& element : n.operation.devices) {
        if (element.jid.device == 0) continue;
        co_await patch_device_remove(user, element.jid.device);
      }
      break;
    case devices::DeviceNotificationType::Update:
      co_await sync_hashed_contact(n.operation.contact_hash.value_or(std::string()));
      break;
  }
  events::DeviceListUpdate event;
  event.user = n.from;
  event.timestamp = oriel_core::time::now_utc();
  ctx_.event_bus().dispatch(std::move(event));
}

asio::awaitable<void> DeviceNotifications::patch_device_add(std::string user,
                                       devices::DeviceElement element, std::optional<devices::KeyIndexInfo> key_index) {
  auto locked = co_await lock_and_load(user);
  if (!locked.record) co_return;
  auto& host = locked.host;
  auto& record = locked.record;
  const auto plan = devices::plan_device_add(*record, key_index);
  if (plan.check == devices::DeviceAddPlan::Check::Undecodable) {
    registry_log()->warn("patch_device_add: failed to decode key-index-list for user {}", user_log(user));
  }
  if (plan.resets_companions) {
    registry_log()->info("raw_id mismatch for user {}: stored={}, received={}. Resetting companion devices.",
                         user_log(user), record->raw_id.value_or(0), plan.list ? plan.list->raw_id : 0);
    // The old record's companions lose their sessions before the record changes.
    co_await host->clear_device_record(user, *record);
  }
  devices::apply_device_add(*record, element, plan);
  auto written = co_await device_registry::update_device_list_guarded(locked.parts, std::move(*record), *locked.guard);
  if (!written) registry_log()->warn("patch_device_add: failed to persist: {}", written.error().message());
}

asio::awaitable<void> DeviceNotifications::patch_device_remove(std::string user, std::uint32_t device_id) {
  auto locked = co_await lock_and_load(user);
  if (!locked.record) co_return;
  auto& host = locked.host;
  auto& record = locked.record;
  if (!devices::remove_device(*record, device_id)) co_return;
  // A notification's device comes from a JID, so it fits 16 bits.
  const auto device = static_cast<std::uint16_t>(device_id);
  std::vector<std::uint16_t> gone{device};
  co_await host->delete_sessions_for_devices(user, std::move(gone));
  auto cleaned = co_await host->delete_sender_key_rows_for_device(user, device);
  if (!cleaned) {
    registry_log()->warn("patch_device_remove: sender-key cleanup failed for {}:{}: {} — aborting registry update",
                         user_log(user), device_id, cleaned.error().message());
    co_return;
  }
  auto written = co_await device_registry::update_device_list_guarded(locked.parts, std::move(*record), *locked.guard);
  if (!written) registry_log()->warn("patch_device_remove: failed to persist: {}", written.error().message());
}

asio::awaitable<void> DeviceNotifications::sync_hashed_contact(std::string contact_hash) {
  const auto key = oriel_signal::crypto::parse_contact_notification_hash(contact_hash);
  if (!key) {
    device_log()->debug("Device update with unusable contact hash {:?}", contact_hash);
    co_return;
  }
  auto host = needs_.devices->device_sync_host();
  std::optional<std::string> lid;
  if (host) lid = co_await host->registry_parts().lid_pn->get_lid_by_contact_hash(*key);
  if (!lid) {
    device_log()->debug("Device update for an unknown contact hash {:?}", contact_hash);
    co_return;
  }
  co_await needs_.devices->schedule_unknown_device_sync(Jid::lid(*lid));
}

}  // namespace oriel::handlers::notification::device
