#pragma once

// What a received message travels in between the services: its info and its decoded
// content, shared and read-only (here by name only); and what its commit tells the steps
// that follow it: durable now, waiting in the offline drain's batch (with a waiter that
// says whether the batch became durable), or not committed (the server delivers the
// message again).

#include <atomic>
#include <cstdint>
#include <memory>

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto
namespace oriel_core::types {
struct MessageInfo;
}  // namespace oriel_core::types

namespace oriel::events {

using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
using SharedMessage = std::shared_ptr<const oriel_proto::Message>;

// Tells a follow-up step whether the batch of its message became durable. Leaves Pending
// at most once.
class DurabilityWaiter {
 public:
  enum State : std::uint8_t { Pending = 0, Durable = 1, Abandoned = 2 };

  // True when this call moved the waiter out of Pending.
  bool mark_durable() { return leave(Durable); }
  bool abandon() { return leave(Abandoned); }
  State state() const { return static_cast<State>(v_.load(std::memory_order_acquire)); }

 private:
  bool leave(State to) {
    std::uint8_t expected = Pending;
    return v_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  std::atomic<std::uint8_t> v_{Pending};
};

using SharedWaiter = std::shared_ptr<DurabilityWaiter>;

// The outcome of one commit: durable now, waiting in the drain batch, or not committed.
struct InboundCommitOutcome {
  enum class Kind : std::uint8_t { Committed, Batched, Failed };
  Kind kind = Kind::Committed;
  SharedWaiter waiter;  // Batched only, when one was asked for
};

}  // namespace oriel::events
