#pragma once

// BurstQueue: the bounded queue between the producers of small stanzas (the intake's
// transport acks) and the one worker that writes them in bursts. A push never waits and
// never runs the worker. The worker takes several items per lock and parks only when the
// queue is empty; the first push after a park wakes it, and pushes made before it runs
// add nothing to that wake.
//
// It holds at most `capacity` items; an item the worker took no longer counts. The
// BurstProducer owns the sending side: once it is gone the worker drains what is queued
// and then ends. The BurstConsumer is the worker's side: once it is gone (the worker ended,
// or its frame was destroyed unstarted) pushes are refused and what is queued is dropped.
// Every member may be used from any thread; one worker at a time takes and waits.
//
// Pushes under a flush scope (try_push_tracked) share one guard of it, which the queue holds
// from the push that finds it idle until a take finds it empty again: the worker takes
// again only once what it took before is written, so a flush waits for every item queued.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "oriel/service/flush_scope.hpp"
#include "oriel_core/sync/detail/park.hpp"

namespace oriel::client {

namespace asio = boost::asio;

// What a worker's take found.
enum class BurstTake : std::uint8_t { Some, Empty, Ended };

template <class Item>
class BurstQueue : public std::enable_shared_from_this<BurstQueue<Item>> {
 public:
  // Untracked: the flush scope of try_push_tracked is closed.
  enum class Push : std::uint8_t { Queued, QueuedFirst, Full, Closed, Untracked };

  explicit BurstQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `item` (moving it only when queued) if there is room and the worker's side is
  // open. QueuedFirst: this was the queue's first item ever, so the caller starts the
  // worker (exactly one caller sees it).
  Push try_push(Item& item) { return push(item, nullptr); }

  // As try_push, counted by `scope` (see above): Untracked, with nothing queued, once it is
  // closed. The caller must not take the queue's lock meanwhile.
  Push try_push_tracked(Item& item, FlushScope& scope) { return push(item, &scope); }

  // Moves up to `max` - out.size() of the oldest items to `out`. Ended once the sending
  // side is gone and nothing is queued, or the worker's side is closed. A take that finds
  // nothing queued releases the flush guard of the tracked pushes: the worker is done with
  // what it took before.
  BurstTake take(std::vector<Item>& out, std::size_t max) {
    std::optional<FlushGuard> idle;  // released after the lock
    std::lock_guard lk(m_);
    if (items_.empty()) {
      if (busy_) idle.emplace(std::move(busy_));
      return sending_ended_ || closed_ ? BurstTake::Ended : BurstTake::Empty;
    }
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return BurstTake::Some;
  }

  // Completes once something is queued, or the queue ended for the worker (at once if so
  // already). Cancellation completes it with operation_aborted; nothing queued is lost. The
  // queue must stay alive until the returned awaitable completes.
  asio::awaitable<void> wait() {
    auto self = this->shared_from_this();
    auto init = [self](Waiter h, asio::cancellation_slot slot) {
      std::unique_lock lk(self->m_);
      if (!self->items_.empty() || self->sending_ended_ || self->closed_) {
        lk.unlock();
        oriel_core::sync::detail::complete(std::move(h), {});
        return;
      }
      self->waiter_.emplace(std::move(h));
      if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{self});
    };
    return oriel_core::sync::detail::park<>(std::move(init));
  }

  // The sending side is gone: a parked worker wakes to drain what is queued and end.
  void end_sending() {
    std::optional<Waiter> wake;
    {
      std::lock_guard lk(m_);
      sending_ended_ = true;
      wake = std::exchange(waiter_, std::nullopt);
    }
    if (wake) oriel_core::sync::detail::complete(std::move(*wake), {});
  }

  // The worker's side is gone: pushes are refused from now on, what is queued is dropped
  // (outside the lock), and the flush guard with it.
  void close() {
    std::deque<Item> dropped;
    FlushGuard idle;
    std::optional<Waiter> wake;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      dropped.swap(items_);
      idle = std::move(busy_);
      wake = std::exchange(waiter_, std::nullopt);
    }
    if (wake) oriel_core::sync::detail::abort(std::move(*wake));
  }

  // Items queued now.
  std::size_t len() const {
    std::lock_guard lk(m_);
    return items_.size();
  }

 private:
  using Waiter = oriel_core::sync::detail::Handler<>;

  Push push(Item& item, FlushScope* scope) {
    std::optional<Waiter> wake;
    Push out = Push::Queued;
    {
      std::lock_guard lk(m_);
      // A closed scope refuses the item before anything else is looked at.
      if (scope && scope->is_closed()) return Push::Untracked;
      if (closed_) return Push::Closed;
      if (items_.size() >= capacity_) return Push::Full;
      // A guard held already counts this item too.
      if (scope && !busy_) {
        auto guard = scope->try_track();
        if (!guard) return Push::Untracked;
        busy_ = std::move(*guard);
      }
      items_.push_back(std::move(item));
      if (!started_) {
        started_ = true;
        out = Push::QueuedFirst;
      }
      // Most pushes find the worker busy: only a parked one is moved out.
      if (waiter_) {
        wake.emplace(std::move(*waiter_));
        waiter_.reset();
      }
    }
    if (wake) oriel_core::sync::detail::complete(std::move(*wake), {});
    return out;
  }

  struct Canceller {
    std::shared_ptr<BurstQueue> queue;
    void operator()(asio::cancellation_type) {
      std::optional<Waiter> h;
      {
        std::lock_guard lk(queue->m_);
        h = std::exchange(queue->waiter_, std::nullopt);
      }
      if (h) oriel_core::sync::detail::abort(std::move(*h));
    }
  };

  mutable std::mutex m_;
  const std::size_t capacity_;
  std::deque<Item> items_;           // under m_
  std::optional<Waiter> waiter_;     // under m_: the parked worker
  bool started_ = false;             // under m_: a first item was queued
  bool sending_ended_ = false;       // under m_
  bool closed_ = false;              // under m_
  FlushGuard busy_;                  // under m_: held while tracked items wait or are taken
};

// The sending side of a BurstQueue, made with it; ends the sending side when destroyed.
template <class Item>
class BurstProducer {
 public:
  explicit BurstProducer(std::size_t capacity) : queue_(std::make_shared<BurstQueue<Item>>(capacity)) {}
  ~BurstProducer() { queue_->end_sending(); }
  BurstProducer(const BurstProducer&) = delete;
  BurstProducer& operator=(const BurstProducer&) = delete;

  BurstQueue<Item>& queue() const { return *queue_; }
  const std::shared_ptr<BurstQueue<Item>>& shared_queue() const { return queue_; }

 private:
  std::shared_ptr<BurstQueue<Item>> queue_;
};

// The worker's side of a BurstQueue; closes it when destroyed. Move-only.
template <class Item>
class BurstConsumer {
 public:
  explicit BurstConsumer(std::shared_ptr<BurstQueue<Item>> queue) : queue_(std::move(queue)) {}
  BurstConsumer(BurstConsumer&& o) noexcept = default;
  BurstConsumer& operator=(BurstConsumer&&) = delete;
  ~BurstConsumer() {
    if (queue_) queue_->close();
  }

  BurstTake take(std::vector<Item>& out, std::size_t max) { return queue_->take(out, max); }
  asio::awaitable<void> wait() { return queue_->wait(); }

 private:
  std::shared_ptr<BurstQueue<Item>> queue_;
};

}  // namespace oriel::client
