#pragma once

// OwnDevicePort: what the receive pipeline asks of the own-device work about a decrypted
// protocol message: the app-state key share and request, the LID migration sync, the
// placeholder answers and the history-sync notification. The steps check the sender
// themselves.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_bound.hpp"
#include "oriel/message/shared_message.hpp"

namespace oriel::own_device {

class OwnDevicePort {
 public:
  using SharedInfo = message::SharedInfo;
  using SharedMessage = message::SharedMessage;

  virtual ~OwnDevicePort() = default;

  virtual boost::asio::awaitable<void> handle_own_device_protocol_message(SharedMessage message, SharedInfo info) = 0;
};

// The client's own-device service (defined with the client's binding of the service).
class ClientOwnDevice : public OwnDevicePort, public client::ClientBound {
 public:
  boost::asio::awaitable<void> handle_own_device_protocol_message(SharedMessage message, SharedInfo info) override;
};

}  // namespace oriel::own_device
