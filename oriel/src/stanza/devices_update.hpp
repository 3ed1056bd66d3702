// The event every parsed devices notification publishes: whose list changed, how, and the
// devices and key-index list the stanza named. A plain copy of the notification's parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stanza/devices.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::stanza::devices {

// The same values and order as DeviceNotificationType.
enum class DeviceListUpdateType : std::uint8_t { Add = 0, Remove = 1, Update = 2 };

struct DeviceNotificationInfo {
  std::uint32_t device_id = 0;
  std::optional<std::uint32_t> key_index;
  friend bool operator==(const DeviceNotificationInfo&, const DeviceNotificationInfo&) = default;
};

struct DeviceListUpdate {
  oriel_binary::Jid user;
  std::optional<oriel_binary::Jid> lid_user;
  DeviceListUpdateType update_type = DeviceListUpdateType::Update;
  // One per device element, in element order; empty for an update.
  std::vector<DeviceNotificationInfo> devices;
  std::optional<KeyIndexInfo> key_index;
  std::optional<std::string> contact_hash;

  static DeviceListUpdate from_notification(const DeviceNotification& notification);
  friend bool operator==(const DeviceListUpdate&, const DeviceListUpdate&) = default;
};

}  // namespace oriel::stanza::devices
