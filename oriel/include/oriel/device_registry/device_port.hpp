#pragma once

// DevicePort: what the send, retry, receive, group, session and login paths ask of the
// device registry: device lists looked up (registry first, then the server), a user's list
// forgotten, the account's own list synced at login, the lists queued during offline
// delivery refreshed, whether a device is known, an unknown device's sync, the device sets
// of a send and the write generations they are checked against; and, for the device
// notifications, the host their record patches work on.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/device_registry/device_resolution.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::cache_store {
struct GroupInfo;
}  // namespace oriel::cache_store

namespace oriel::device_topology {
class DeviceTopology;
}  // namespace oriel::device_topology

namespace oriel::device_registry {

class DeviceSyncHost;

class DevicePort : public DeviceListLookup {
 public:
  using Lookup = std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>;

  // Forgets the cached and stored device list of one user.
  virtual boost::asio::awaitable<void> invalidate_user(std::string user) = 0;
  // The account's own device list fetched and stored (login).
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> sync_own_device_list() = 0;
  // Refreshes the device lists of the users queued during offline delivery.
  virtual boost::asio::awaitable<void> flush_pending_device_sync() = 0;

  // Whether the registry lists device `device` of `user`.
  virtual boost::asio::awaitable<bool> has_device(std::string user, std::uint16_t device) = 0;
  // Whether `jid`'s device is in its user's stored list.
  virtual boost::asio::awaitable<bool> is_from_known_device(oriel_binary::Jid jid) = 0;
  // Fetches the user's list at once in a detached task, or queues it while offline delivery
  // runs.
  virtual boost::asio::awaitable<void> schedule_unknown_device_sync(oriel_binary::Jid jid) = 0;
  // The registry part of the identity-change task (a contact's primary device).
  virtual boost::asio::awaitable<void> clear_registry_after_identity_change(oriel_binary::Jid device) = 0;
  // The device sets of a send, unmemoised.
  virtual boost::asio::awaitable<std::expected<DmDevices, oriel_core::Error>> resolve_dm_devices_uncached(
      oriel_binary::Jid requested, oriel_binary::Jid wire, bool force_refresh) = 0;
  virtual boost::asio::awaitable<Lookup> resolve_group_devices_uncached(std::shared_ptr<const cache_store::GroupInfo> group,
                                                                        bool force_refresh) = 0;
  // The write generations per user that the send's memos are checked against.
  virtual const std::shared_ptr<device_topology::DeviceTopology>& topology() const = 0;
  // The registry binding the device syncs and the device notifications' record patches
  // work on; null once the client is gone.
  virtual std::shared_ptr<DeviceSyncHost> device_sync_host() = 0;
};


}  // namespace oriel::device_registry
