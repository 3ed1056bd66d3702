#include "oriel/message/commit_batch.hpp"

#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "message/message_log.hpp"

namespace oriel::message {

namespace {
std::uint64_t encoded_len(const InboundMessage& m) {
  return m.message ? oriel_core::codec::message_encoded_len(*m.message) : 0;
}
}  // namespace

InboundEnqueue InboundCommitBatcher::enqueue(InboundMessage message, bool want_waiter) {
  std::lock_guard lk(m_);
  encoded_bytes_ += encoded_len(message);
  pending_.push_back(std::move(message));
  InboundEnqueue out;
  if (want_waiter) {
    if (!waiter_) waiter_ = std::make_shared<DurabilityWaiter>();
    out.waiter = waiter_;
  }
  if (!flush_scheduled_) {
    flush_scheduled_ = true;
    out.schedule_flush = true;
    out.epoch = epoch_.load(std::memory_order_acquire);
  }
  return out;
}

TakenBatch InboundCommitBatcher::take_locked() {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  flush_scheduled_ = false;
  encoded_bytes_ = 0;
  TakenBatch out{std::move(pending_), std::move(waiter_)};
  pending_.clear();
  waiter_.reset();
  return out;
}

TakenBatch InboundCommitBatcher::take() {
  std::lock_guard lk(m_);
  return take_locked();
}

std::size_t InboundCommitBatcher::drop_pending() {
  TakenBatch dropped = take();
  if (dropped.waiter) dropped.waiter->abandon();
  return dropped.messages.size();
}

bool InboundCommitBatcher::reset() {
  const std::size_t dropped = drop_pending();
  if (dropped != 0) batch_log()->debug("Dropping {} uncommitted inbound messages; the server will redeliver them", dropped);
  transition_pending_.store(false, std::memory_order_release);
  active_.store(true, std::memory_order_release);
  return dropped != 0;
}

bool InboundCommitBatcher::force_live_dropping_entries() {
  const std::size_t dropped = drop_pending();
  if (dropped != 0) {
    batch_log()->warn("Dropping {} uncommitted inbound messages on forced drain exit; the server will redeliver them",
                      dropped);
  }
  deactivate();
  return dropped != 0;
}

void InboundCommitBatcher::deactivate() {
  transition_pending_.store(false, std::memory_order_release);
  active_.store(false, std::memory_order_release);
}

void InboundCommitBatcher::put_back(std::vector<InboundMessage> messages, SharedWaiter waiter) {
  std::size_t now_held = 0;
  {
    std::lock_guard lk(m_);
    for (auto& m : pending_) messages.push_back(std::move(m));
    pending_ = std::move(messages);
    encoded_bytes_ = 0;
    for (const auto& m : pending_) encoded_bytes_ += encoded_len(m);
    flush_scheduled_ = false;
    if (waiter) {
      if (!waiter_) {
        waiter_ = std::move(waiter);
      } else {
        waiter->abandon();
      }
    }
    now_held = pending_.size();
  }
  batch_log()->warn("Restored {} uncommitted inbound messages to the batch after a failed or cancelled commit", now_held);
}

bool InboundCommitBatcher::over_threshold() const {
  std::lock_guard lk(m_);
  return pending_.size() >= kMaxMessages || encoded_bytes_ >= kMaxEncodedBytes;
}

std::size_t InboundCommitBatcher::pending_count() const {
  std::lock_guard lk(m_);
  return pending_.size();
}

ReinsertGuard::~ReinsertGuard() {
  if (batch_) {
    batcher_->put_back(std::move(*batch_), std::move(waiter_));
  }
}

void ReinsertGuard::mark_durable() {
  if (waiter_) waiter_->mark_durable();
  waiter_.reset();
  batch_.reset();
}

}  // namespace oriel::message
