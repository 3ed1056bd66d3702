#pragma once

// KeyShareSendPort: what the own-device work asks of the send subsystem: one attempt to
// hand an app-state key share to the requesting own device.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::send {

class KeyShareSendPort {
 public:
  virtual ~KeyShareSendPort() = default;
  // Refuses a `to` that is not one of the account's other devices.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> send_app_state_sync_key_share_once(
      oriel_binary::Jid to, oriel_proto::Message message, std::string message_id) = 0;
};

}  // namespace oriel::send
