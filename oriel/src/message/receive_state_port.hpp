#pragma once

// ReceiveStatePort: what the connection asks of the receive pipeline's state: the offline
// drain as every service sees it (the inbound commit batch flushed before a forced
// reconnect, at disconnect and at the end of the drain; its drain mode left or read), and
// the drain's settling and reset at teardown and the queued message secrets written.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/inbound_drain_port.hpp"

namespace oriel::message {

class ReceiveStatePort : public client::InboundDrainPort {
 public:
  // The teardown's settling of the inbound drain (the caller bounds it).
  virtual boost::asio::awaitable<void> settle_at_teardown() = 0;
  // Drops the per-connection state of the receive side (chat lanes, the pending
  // device-sync set, the offline receipt buffer, the commit batcher, the pair-code state,
  // the message-secret buffer's wake-up); true
  // when the batcher still held uncommitted entries.
  virtual bool reset_connection_scoped() = 0;
  // Every queued message secret written (the last step of disconnect).
  virtual boost::asio::awaitable<void> flush_message_secrets() = 0;
};

// The flush and the settling, each holding the port and `alive` (what keeps the port's
// owner) while it runs (a bounded caller may leave it running).
boost::asio::awaitable<bool> flush_inbound_commits(std::shared_ptr<const void> alive,
                                                   std::shared_ptr<ReceiveStatePort> port);
boost::asio::awaitable<void> settle_at_teardown(std::shared_ptr<const void> alive,
                                                std::shared_ptr<ReceiveStatePort> port);


}  // namespace oriel::message
