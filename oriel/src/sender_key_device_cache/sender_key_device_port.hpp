#pragma once

// SenderKeyDevicePort: what the registry, the session subsystem and the retries ask of the
// sender-key device cache: a group's entry dropped, every group's entry of one device, the
// devices a re-sent key reached recorded, and a group's tracking reset.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"


namespace oriel::sender_key_device_cache {

class SenderKeyDevicePort {
 public:
  virtual ~SenderKeyDevicePort() = default;

  // Drops one group's entry.
  virtual boost::asio::awaitable<void> invalidate_group(std::string group) = 0;
  // Drops the entries of the groups that list (user, device).
  virtual boost::asio::awaitable<void> invalidate_device(std::string user, std::uint16_t device) = 0;
  // The devices recorded as holding the account's key of `group`; a failure is logged and
  // drops the entry.
  virtual boost::asio::awaitable<void> update_sender_key_devices(std::string group,
                                                                 std::vector<oriel_binary::Jid> devices) = 0;
  // The group's tracking rows cleared (or marked cold when that fails), its entry dropped.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> reset_sender_key_device_tracking(
      std::string group) = 0;
};


}  // namespace oriel::sender_key_device_cache
