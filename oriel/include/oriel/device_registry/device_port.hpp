#pragma once

// DevicePort: what the send, retry, session and login paths ask of the device registry:
// device lists looked up (registry first, then the server), a user's list forgotten, the
// account's own list synced at login, and the lists queued during offline delivery
// refreshed.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_bound.hpp"
#include "oriel/device_registry/device_resolution.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::device_registry {

class DevicePort : public DeviceListLookup {
 public:
  using Lookup = std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>;

  // Forgets the cached and stored device list of one user.
  virtual boost::asio::awaitable<void> invalidate_user(std::string user) = 0;
  // The account's own device list fetched and stored (login).
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> sync_own_device_list() = 0;
  // Refreshes the device lists of the users queued during offline delivery.
  virtual boost::asio::awaitable<void> flush_pending_device_sync() = 0;
};

// The client's own registry and lookup (defined with the client's device registry).
class ClientDevices : public DevicePort, public client::ClientBound {
 public:
  boost::asio::awaitable<Lookup> get_user_devices(std::vector<oriel_binary::Jid> jids) override;
  boost::asio::awaitable<Lookup> get_user_devices_owned(std::vector<oriel_binary::Jid> account_jids) override;
  boost::asio::awaitable<Lookup> refresh_user_devices(std::vector<oriel_binary::Jid> account_jids) override;
  boost::asio::awaitable<void> invalidate_user(std::string user) override;
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> sync_own_device_list() override;
  boost::asio::awaitable<void> flush_pending_device_sync() override;
};

}  // namespace oriel::device_registry
