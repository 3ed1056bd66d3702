#pragma once

// The client's event bus: a synchronous fan-out of Events to subscribed handlers.
//
// `dispatch` runs on the raising task and calls, in subscription order and with no bus lock
// held, every handler whose interest has the event's kind, before it returns. Handlers must
// not block. An event nobody is interested in costs one atomic load and the drop of the
// value: no lock, no allocation. A failure (exception) thrown by a handler propagates to the
// raiser and the later handlers miss that event; raisers that must not fail catch it.
//
// Any thread may dispatch, subscribe and ask has_handler_for at once. Copies of the bus
// share its handlers; the bus's state lives as long as its last copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "oriel/events/event.hpp"

namespace oriel::events {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Receives a counted reference to the one allocation of the event; called from dispatch.
  virtual void handle_event(std::shared_ptr<const Event> event) = 0;
  // The kinds wanted. Read once, at subscription.
  virtual InterestMask interest() const = 0;
};

namespace detail {

struct HandlerEntry {
  std::shared_ptr<EventHandler> handler;
  InterestMask interest;
  std::uint64_t id = 0;
};

// Immutable once published; subscribing publishes a new one.
struct HandlerSnapshot {
  std::vector<HandlerEntry> entries;
};

struct EventBusInner {
  std::shared_mutex lock;
  std::shared_ptr<const HandlerSnapshot> handlers = std::make_shared<const HandlerSnapshot>();
  std::atomic<std::uint64_t> next_id{1};
  // Union of every subscription's interest; bits are only ever added.
  std::atomic<std::uint64_t> union_low{0};
  std::atomic<std::uint64_t> union_high{0};

  void remove(std::uint64_t id);
};

}  // namespace detail

// The handle of one subscription. `detach` keeps the handler for the life of the bus;
// destroying a subscription that was not detached removes its handler (the union of
// interests keeps its bits). Move-only; may outlive the bus.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept
      : bus_(std::move(o.bus_)), id_(o.id_), active_(std::exchange(o.active_, false)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { unsubscribe(); }

  std::uint64_t id() const noexcept { return id_; }
  bool is_active() const noexcept { return active_; }
  // Gives up the handle; the handler stays subscribed.
  void detach() && {
    active_ = false;
    bus_.reset();
  }

 private:
  friend class CoreEventBus;
  Subscription(std::weak_ptr<detail::EventBusInner> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id), active_(true) {}
  void unsubscribe() noexcept;

  std::weak_ptr<detail::EventBusInner> bus_;
  std::uint64_t id_ = 0;
  bool active_ = false;
};

class CoreEventBus {
 public:
  // No handlers, empty union, first subscription id 1.
  CoreEventBus() : inner_(std::make_shared<detail::EventBusInner>()) {}

  // Registers `handler` (non-null) with `interest`. Ids are 1, 2, 3, ... in order.
  Subscription subscribe(std::shared_ptr<EventHandler> handler, InterestMask interest);
  // subscribe with the handler's interest(), read once now.
  Subscription subscribe_handler(std::shared_ptr<EventHandler> handler);

  // Delivers `event` to every interested handler (see the file comment).
  void dispatch(Event event) const {
    if (!has_handler_for(event.kind())) return;
    deliver(std::move(event));
  }
  // The same from a payload record: when nobody wants its kind, no Event is even built.
  template <class T>
    requires requires { std::remove_cvref_t<T>::kKind; } && std::is_constructible_v<EventPayload, T&&>
  void dispatch(T&& payload) const {
    if (!has_handler_for(std::remove_cvref_t<T>::kKind)) return;
    deliver(Event(std::forward<T>(payload)));
  }

  // Whether some subscription ever wanted `kind` (acquire load). Raisers use it to skip
  // building a costly payload.
  bool has_handler_for(EventKind kind) const noexcept {
    const unsigned n = kind_number(kind);
    const auto& word = n < 64 ? inner_->union_low : inner_->union_high;
    return ((word.load(std::memory_order_acquire) >> (n % 64)) & 1) != 0;
  }

  std::size_t handler_count() const;

 private:
  void deliver(Event&& event) const;
  std::shared_ptr<detail::EventBusInner> inner_;
};

}  // namespace oriel::events
