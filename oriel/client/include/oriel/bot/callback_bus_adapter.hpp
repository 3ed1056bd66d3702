#pragma once

// The bridge between the client's synchronous event bus and the bot's asynchronous
// callbacks: the one EventHandler a bot subscribes for its callbacks. It never runs a
// callback on the dispatching task and never throws.
//
// Direct: each event is handed to each interested callback in a detached task of its own
// (no order between them). Ordered: events wait in one queue for the ordered delivery task,
// which runs the callbacks one at a time in dispatch order. On a full queue a Messages event
// is still queued (beyond the capacity, so nothing acknowledged is lost and order holds);
// an event of another kind is dropped, counted and logged.
//
// The adapter holds the client weakly; the delivery task ends when the adapter is gone (the
// bus lives in the client) or the client is.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/event_bus.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::client {
class Client;
}

namespace oriel::bot {

using SharedEvent = std::shared_ptr<const events::Event>;
// An event callback: called with the event and the client; owns what it uses.
using EventCallback =
    std::function<boost::asio::awaitable<void>(SharedEvent event, std::shared_ptr<client::Client> client)>;

struct RegisteredHandler {
  std::shared_ptr<const EventCallback> callback;
  events::InterestMask interest = events::InterestMask::all();
};
using CallbackList = std::shared_ptr<const std::vector<RegisteredHandler>>;

// The queue of ordered delivery: one sending side (the adapter) and one receiving side (the
// delivery task). Thread-safe.
class OrderedQueue {
 public:
  enum class Push : std::uint8_t { Accepted, Dropped, Closed };
  // `capacity` 0 counts as 1.
  explicit OrderedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Never waits: queued while fewer than `capacity` events wait, or beyond it for Messages.
  Push try_push(SharedEvent event);
  // The next event; none once the sender is closed and the queue is empty.
  boost::asio::awaitable<std::optional<SharedEvent>> recv();
  void close_sender();
  void close_receiver();
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t len() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  std::deque<SharedEvent> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  oriel_core::sync::Notify notify_;
};

class CallbackBusAdapter final : public events::EventHandler {
 public:
  // Direct delivery through `runtime`'s detached tasks.
  CallbackBusAdapter(CallbackList callbacks, std::weak_ptr<client::Client> client,
                     std::shared_ptr<oriel_core::runtime::Runtime> runtime);
  // Ordered delivery into `queue`; the delivery task is started separately.
  CallbackBusAdapter(std::shared_ptr<OrderedQueue> queue, events::InterestMask interest,
                     std::weak_ptr<client::Client> client);
  ~CallbackBusAdapter() override;

  void handle_event(SharedEvent event) override;
  events::InterestMask interest() const override { return interest_; }
  // Events dropped because the ordered queue was full.
  std::uint64_t dropped_events() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // The ordered delivery task: callbacks in order, one event at a time, each callback's
  // failure caught and logged. Holds the client only weakly between events.
  static boost::asio::awaitable<void> ordered_delivery(std::shared_ptr<OrderedQueue> queue,
                                                       std::weak_ptr<client::Client> client, CallbackList callbacks);

 private:
  CallbackList callbacks_;
  std::shared_ptr<OrderedQueue> queue_;
  events::InterestMask interest_;
  std::weak_ptr<client::Client> client_;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The union of the callbacks' interests.
events::InterestMask union_interest(const std::vector<RegisteredHandler>& callbacks);

}  // namespace oriel::bot
