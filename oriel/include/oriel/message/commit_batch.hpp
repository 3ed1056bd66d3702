#pragma once

// The inbound commit batch of the offline drain: received messages wait here until one
// commit makes their Signal state and their content durable together, after which they
// are acknowledged. A message is in exactly one place: pending, in one taken batch (owned
// by a ReinsertGuard), or dropped.
//
// Threads: every member may be called from any thread; the batch lock is a plain mutex
// held only for short sections that never wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "oriel/events/event.hpp"
#include "oriel/events/inbound_commit.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::message {

using events::InboundMessage;

using events::DurabilityWaiter;
using events::InboundCommitOutcome;
using events::SharedWaiter;

struct InboundEnqueue {
  bool schedule_flush = false;
  std::uint64_t epoch = 0;
  SharedWaiter waiter;
};

struct TakenBatch {
  std::vector<InboundMessage> messages;
  SharedWaiter waiter;
};

class InboundCommitBatcher {
 public:
  static constexpr std::size_t kMaxMessages = 400;
  static constexpr std::uint64_t kMaxEncodedBytes = 4'194'304;

  // Adds one message (its encoded length counted); the first enqueue of a batch asks for
  // the delayed flush with the batch's epoch.
  InboundEnqueue enqueue(InboundMessage message, bool want_waiter);
  // Empties the batch and moves the epoch on.
  TakenBatch take();
  // The batch thrown away (waiter abandoned), drain mode on for the next connection, no
  // transition pending; true when messages were dropped.
  bool reset();
  // The batch thrown away and drain mode off; true when messages were dropped.
  bool force_live_dropping_entries();
  // A taken batch back in front of what was enqueued since (a failed or cancelled commit).
  void put_back(std::vector<InboundMessage> messages, SharedWaiter waiter);

  void deactivate();
  void defer_live_transition() { transition_pending_.store(true, std::memory_order_release); }
  bool live_transition_pending() const { return transition_pending_.load(std::memory_order_acquire); }
  bool is_active() const { return active_.load(std::memory_order_acquire); }
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // At least 400 messages or 4 MiB of encoded messages pending.
  bool over_threshold() const;
  std::size_t pending_count() const;

  // The reusable buffer of batched commits' encoded rows, behind its async lock.
  oriel_core::sync::Mutex& encode_lock() { return encode_lock_; }
  std::vector<std::uint8_t>& encode_buffer() { return encode_buffer_; }

 private:
  TakenBatch take_locked();
  // take, with the waiter abandoned; the number of messages dropped.
  std::size_t drop_pending();
  mutable std::mutex m_;
  std::vector<InboundMessage> pending_;
  SharedWaiter waiter_;
  std::uint64_t encoded_bytes_ = 0;
  bool flush_scheduled_ = false;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> active_{true};
  std::atomic<bool> transition_pending_{false};
  oriel_core::sync::Mutex encode_lock_;
  std::vector<std::uint8_t> encode_buffer_;
};

// Owns a batch taken out for a commit; dropped while it still holds the batch (the commit
// failed or its awaitable was destroyed) it puts the batch back. The batcher must outlive
// the guard.
class ReinsertGuard {
 public:
  ReinsertGuard(InboundCommitBatcher& batcher, std::optional<std::vector<InboundMessage>> batch, SharedWaiter waiter)
      : batcher_(&batcher), batch_(std::move(batch)), waiter_(std::move(waiter)) {}
  ReinsertGuard(const ReinsertGuard&) = delete;
  ReinsertGuard& operator=(const ReinsertGuard&) = delete;
  ~ReinsertGuard();
  // The batch is durable: its waiter reads Durable and nothing is put back.
  void mark_durable();

 private:
  InboundCommitBatcher* batcher_;
  std::optional<std::vector<InboundMessage>> batch_;
  SharedWaiter waiter_;
};

}  // namespace oriel::message
