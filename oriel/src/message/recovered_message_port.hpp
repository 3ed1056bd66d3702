#pragma once

// RecoveredMessagePort: what the placeholder handling asks of the receive pipeline: a
// message the phone sent again in answer to a placeholder request, committed durably and
// then published, as a message of the pipeline's own.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/event.hpp"

namespace oriel::message {

class RecoveredMessagePort {
 public:
  virtual ~RecoveredMessagePort() = default;

  virtual boost::asio::awaitable<void> dispatch_recovered_message(events::InboundMessage message,
                                                                  std::string request_id) = 0;
};


}  // namespace oriel::message
