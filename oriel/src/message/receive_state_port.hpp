#pragma once

// ReceiveStatePort: what the connection asks of the receive pipeline's state: the inbound
// commit batch flushed (before a forced reconnect, at disconnect and at the end of the
// offline drain), its drain mode left or read, its settling and reset at teardown, and the
// queued message secrets written.

#include <memory>

#include <boost/asio/awaitable.hpp>


namespace oriel::message {

class ReceiveStatePort {
 public:
  virtual ~ReceiveStatePort() = default;

  // Flushes the inbound commit batch; true when it succeeded.
  virtual boost::asio::awaitable<bool> flush_inbound_commits() = 0;
  // Leaves drain mode at once, dropping the uncommitted batch.
  virtual void force_live_dropping_entries() = 0;
  // Whether the inbound commit runs in its batched (offline drain) mode; false before the
  // pipeline exists.
  virtual bool inbound_drain_active() const = 0;
  // The same, making the pipeline on first use: a new one starts in its drain mode, so the
  // answer is true until offline delivery has ended.
  virtual bool drain_batching() = 0;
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
