#pragma once

// DeviceNotificationPort: what the notification routing asks of the device subsystem: the
// "devices" and "encrypt" notifications, and the "devices" child of "account_sync". Each
// call logs its failures and returns once the branch's work is done.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/node.hpp"

namespace oriel::handlers::notification::device {

class DeviceNotificationPort {
 public:
  using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

  virtual ~DeviceNotificationPort() = default;

  virtual boost::asio::awaitable<void> on_devices_notification(SharedNode node) = 0;
  virtual boost::asio::awaitable<void> on_encrypt_notification(SharedNode node) = 0;
  // `node` has a "devices" child.
  virtual boost::asio::awaitable<void> on_account_sync_devices(SharedNode node) = 0;
};

}  // namespace oriel::handlers::notification::device
