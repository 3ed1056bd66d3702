#pragma once

// SenderKeyDevicePort: what the registry, the session subsystem and the retries ask of the
// sender-key device cache: a group's entry dropped, or every group's entry of one device.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_bound.hpp"

namespace oriel::sender_key_device_cache {

class SenderKeyDevicePort {
 public:
  virtual ~SenderKeyDevicePort() = default;

  // Drops one group's entry.
  virtual boost::asio::awaitable<void> invalidate_group(std::string group) = 0;
  // Drops the entries of the groups that list (user, device).
  virtual boost::asio::awaitable<void> invalidate_device(std::string user, std::uint16_t device) = 0;
};

// The client's own cache.
class ClientSenderKeyDevices : public SenderKeyDevicePort, public client::ClientBound {
 public:
  boost::asio::awaitable<void> invalidate_group(std::string group) override;
  boost::asio::awaitable<void> invalidate_device(std::string user, std::uint16_t device) override;
};

}  // namespace oriel::sender_key_device_cache
