#pragma once

// AckQueue: the transport acks of received stanzas on their way to the wire. The intake
// queues an ack without waiting; the first ack ever queued starts the ack worker, which
// writes what is queued in bursts of up to four frames while the socket is up.
//
// Owns:      the ack queue's sending side (the worker holds the other) and the count of
//            acks dropped on a full or closed queue.
// Needs:     the core, through its public calls only: its flush scope (the queue holds
//            one guard of it while acks wait or are written), its runtime, its socket-ready
//            flag and own PN (for the worker), and a weak hold on it (the worker's owner).
// Tasks:     the ack worker; it ends once the core is gone or the queue is closed.
// Threads:   every call may come from any task of the runtime; each field below says what
//            guards it.
// Lifetime:  a member of the core, made and destroyed with it; its end ends the sending
//            side, so a parked worker drains what is queued and ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/burst_queue.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::client {

class ConnectionCore;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

class AckQueue {
 public:
  // `core` owns this and outlives it. No I/O, no task.
  AckQueue(ConnectionCore& core, std::size_t capacity);
  AckQueue(const AckQueue&) = delete;
  AckQueue& operator=(const AckQueue&) = delete;

  // Queues the transport ack of `node` unless the flush scope is closed; never waits. A
  // full or closed queue drops it (the server delivers the stanza again), with one warning
  // per burst of drops.
  void push(SharedNode node);

 private:
  static boost::asio::awaitable<void> worker(std::weak_ptr<ConnectionCore> weak, BurstConsumer<SharedNode> acks);

  ConnectionCore& core_;
  BurstProducer<SharedNode> acks_;  // guards itself
  // Acks dropped on a full queue since the last one queued (one warning per burst).
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace oriel::client
