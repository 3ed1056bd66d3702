#pragma once

// The client's event bus: a synchronous fan-out of Events to subscribed handlers.
//
// `dispatch` runs on the raising task and calls, in subscription order and with no bus lock
// held, every handler whose interest has the event's kind, before it returns. Handlers must
// not block. An event nobody is interested in costs one atomic load and the drop of the
// value: no lock, no allocation. A delivered event takes no lock either, and one block of
// the raising thread's pool (block_pool.hpp). A failure (exception) thrown by a handler
// propagates to the raiser and the later handlers miss that event; raisers that must not
// fail catch it.
//
// Any thread may dispatch, subscribe and ask has_handler_for at once. Copies of the bus
// share its handlers; the bus's state lives as long as its last copy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "oriel/events/block_pool.hpp"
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

// Dispatch reads the current snapshot through a plain pointer, counted in `readers` while it
// delivers: no lock and no reference count per event. A replaced snapshot is retired and
// freed once no dispatch is running (by the change itself, or by the last dispatch to end).
struct EventBusInner {
  std::shared_mutex lock;
  // The owner of the current snapshot; changed under `lock`.
  std::shared_ptr<const HandlerSnapshot> handlers = std::make_shared<const HandlerSnapshot>();
  std::atomic<const HandlerSnapshot*> current{handlers.get()};
  std::atomic<std::uint64_t> readers{0};
  // Replaced snapshots some dispatch may still read; under `lock`.
  std::vector<std::shared_ptr<const HandlerSnapshot>> retired;
  std::atomic<bool> has_retired{false};
  std::atomic<std::uint64_t> next_id{1};
  // Union of every subscription's interest; bits are only ever added.
  std::atomic<std::uint64_t> union_low{0};
  std::atomic<std::uint64_t> union_high{0};

  void remove(std::uint64_t id);
  // Makes `next` current; hands back the snapshots that no dispatch can still read, for the
  // caller to drop once it let go of `lock`. Call with `lock` held.
  std::vector<std::shared_ptr<const HandlerSnapshot>> publish(std::shared_ptr<const HandlerSnapshot> next);
  // Frees the retired snapshots when no dispatch is running.
  void reclaim();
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
    deliver(detail::make_pooled_shared<const Event>(std::move(event)));
  }
  // The same from a payload record: when nobody wants its kind, no Event is even built.
  template <class T>
    requires requires { std::remove_cvref_t<T>::kKind; } && std::is_constructible_v<EventPayload, T&&>
  void dispatch(T&& payload) const {
    if (!has_handler_for(std::remove_cvref_t<T>::kKind)) return;
    deliver(detail::make_pooled_shared<const Event>(std::forward<T>(payload)));
  }

  // The same, the payload T built from `args` right in the event's block, so no payload is
  // moved; when nobody wants T's kind the arguments are dropped unused.
  template <class T, class... Args>
    requires requires { T::kKind; } && std::is_constructible_v<Event, std::in_place_type_t<T>, Args&&...>
  void dispatch_in_place(Args&&... args) const {
    if (!has_handler_for(T::kKind)) return;
    deliver(detail::make_pooled_shared<const Event>(std::in_place_type<T>, std::forward<Args>(args)...));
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
  // `event` is built in a pooled block, in place from the payload.
  void deliver(std::shared_ptr<const Event> event) const;
  std::shared_ptr<detail::EventBusInner> inner_;
};

}  // namespace oriel::events
