#pragma once

// InboundDrainPort: the offline drain as the services that keep their own writes and
// answers behind it see it. While offline delivery drains, received messages are committed
// in batches; a service asks whether the batching is on, flushes the batch before a write
// that must not overtake it, or leaves the drain at once. The receive pipeline provides it.

#include <boost/asio/awaitable.hpp>

namespace oriel::client {

class InboundDrainPort {
 public:
  virtual ~InboundDrainPort() = default;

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
};

}  // namespace oriel::client
