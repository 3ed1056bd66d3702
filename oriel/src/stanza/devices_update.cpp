#include "stanza/devices_update.hpp"

namespace oriel::stanza::devices {

DeviceListUpdate DeviceListUpdate::from_notification(const DeviceNotification& n) {
  DeviceListUpdate u;
  u.user = n.from;
  u.lid_user = n.lid;
  u.update_type = static_cast<DeviceListUpdateType>(n.operation.operation_type);
  u.devices.reserve(n.operation.devices.size());
  for (const DeviceElement& d : n.operation.devices) u.devices.push_back({d.jid.device, d.key_index});
  u.key_index = n.operation.key_index;
  u.contact_hash = n.operation.contact_hash;
  return u;
}

}  // namespace oriel::stanza::devices
