#pragma once

// MessageDispatchPort: what the message secrets ask of the receive pipeline: the content a
// sealed bot reply carried, dispatched as received content of that message.

#include <boost/asio/awaitable.hpp>

#include "oriel/message/shared_message.hpp"

namespace oriel::message {

class MessageDispatchPort {
 public:
  virtual ~MessageDispatchPort() = default;
  // Committed durably, then published; a failed commit is the pipeline's to report.
  virtual boost::asio::awaitable<void> dispatch_opened_message(oriel_proto::Message message, SharedInfo info) = 0;
};

}  // namespace oriel::message
