#include "oriel/events/event_bus.hpp"

#include <mutex>

namespace oriel::events {

void detail::EventBusInner::remove(std::uint64_t id) {
  std::unique_lock guard(lock);
  auto next = std::make_shared<HandlerSnapshot>();
  next->entries.reserve(handlers->entries.size());
  for (const auto& e : handlers->entries) {
    if (e.id != id) next->entries.push_back(e);
  }
  handlers = std::move(next);
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    unsubscribe();
    bus_ = std::move(o.bus_);
    id_ = o.id_;
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

void Subscription::unsubscribe() noexcept {
  if (!active_) return;
  active_ = false;
  if (auto bus = bus_.lock()) bus->remove(id_);
  bus_.reset();
}

Subscription CoreEventBus::subscribe(std::shared_ptr<EventHandler> handler, InterestMask interest) {
  std::unique_lock guard(inner_->lock);
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  auto next = std::make_shared<detail::HandlerSnapshot>();
  next->entries.reserve(inner_->handlers->entries.size() + 1);
  next->entries = inner_->handlers->entries;
  next->entries.push_back(detail::HandlerEntry{std::move(handler), interest, id});
  if (interest.low != 0) inner_->union_low.fetch_or(interest.low);
  if (interest.high != 0) inner_->union_high.fetch_or(interest.high);
  inner_->handlers = std::move(next);
  return Subscription(inner_, id);
}

Subscription CoreEventBus::subscribe_handler(std::shared_ptr<EventHandler> handler) {
  const InterestMask interest = handler->interest();
  return subscribe(std::move(handler), interest);
}

void CoreEventBus::deliver(Event&& event) const {
  const EventKind kind = event.kind();
  std::shared_ptr<const detail::HandlerSnapshot> snapshot;
  {
    std::shared_lock guard(inner_->lock);
    snapshot = inner_->handlers;
  }
  const auto shared = std::make_shared<const Event>(std::move(event));
  for (const auto& entry : snapshot->entries) {
    if (entry.interest.has(kind)) entry.handler->handle_event(shared);
  }
}

std::size_t CoreEventBus::handler_count() const {
  std::shared_lock guard(inner_->lock);
  return inner_->handlers->entries.size();
}

}  // namespace oriel::events
