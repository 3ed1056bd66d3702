#pragma once

// OwnDevicePort: what the receive pipeline asks of the own-device work about a decrypted
// protocol message: the app-state key share and request, the LID migration sync, the
// placeholder answers and the history-sync notification; and, around the message's
// dispatch, the key request it carried, answered once the message is durable. The steps
// check the sender themselves.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/inbound_commit.hpp"

namespace oriel_core::messages {
struct DetachedHistorySync;
}  // namespace oriel_core::messages

namespace oriel::own_device {

struct PendingKeyRequest;

class OwnDevicePort {
 public:
  using SharedInfo = events::SharedInfo;
  using SharedMessage = events::SharedMessage;

  virtual ~OwnDevicePort() = default;

  virtual boost::asio::awaitable<void> handle_own_device_protocol_message(SharedMessage message, SharedInfo info) = 0;
  // The key request captured for `info` (the same MessageInfo object), removed; none when
  // there is none.
  virtual std::optional<PendingKeyRequest> take_pending_key_request(
      const oriel_core::types::MessageInfo& info) = 0;
  // After dispatch: the request answered once the message's commit is durable.
  virtual void answer_key_request_after_dispatch(PendingKeyRequest request, SharedInfo info,
                                                 const events::InboundCommitOutcome& outcome) = 0;
  // A history-sync notification from the account's own device. False when it is not kept:
  // the message that carried it must not be committed or acknowledged, so that it comes
  // again; true otherwise (including a notification dropped for its sender).
  virtual boost::asio::awaitable<bool> handle_history_sync(SharedInfo info,
                                                           oriel_core::messages::DetachedHistorySync history) = 0;
};


}  // namespace oriel::own_device
