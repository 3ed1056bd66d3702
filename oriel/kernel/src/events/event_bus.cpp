#include "oriel/events/event_bus.hpp"

#include <mutex>

#include "oriel/events/block_pool.hpp"

namespace oriel::events {

void detail::EventBusInner::remove(std::uint64_t id) {
  std::vector<std::shared_ptr<const HandlerSnapshot>> unused;
  std::unique_lock guard(lock);
  auto next = std::make_shared<HandlerSnapshot>();
  next->entries.reserve(handlers->entries.size());
  for (const auto& e : handlers->entries) {
    if (e.id != id) next->entries.push_back(e);
  }
  unused = publish(std::move(next));
  guard.unlock();
  // Handlers whose last reference goes here may subscribe or unsubscribe in their destructor.
  unused.clear();
}

std::vector<std::shared_ptr<const detail::HandlerSnapshot>> detail::EventBusInner::publish(
    std::shared_ptr<const HandlerSnapshot> next) {
  // The store comes before the count is read (both sequentially consistent): a dispatch that
  // the count misses registered after the store, so it reads `next`.
  current.store(next.get());
  retired.push_back(std::exchange(handlers, std::move(next)));
  if (readers.load() != 0) {
    has_retired.store(true);
    return {};
  }
  has_retired.store(false);
  return std::exchange(retired, {});
}

void detail::EventBusInner::reclaim() {
  std::vector<std::shared_ptr<const HandlerSnapshot>> unused;
  {
    std::unique_lock guard(lock);
    if (readers.load() != 0) return;
    has_retired.store(false);
    unused = std::exchange(retired, {});
  }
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
  std::vector<std::shared_ptr<const detail::HandlerSnapshot>> unused;
  std::unique_lock guard(inner_->lock);
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  auto next = std::make_shared<detail::HandlerSnapshot>();
  next->entries.reserve(inner_->handlers->entries.size() + 1);
  next->entries = inner_->handlers->entries;
  next->entries.push_back(detail::HandlerEntry{std::move(handler), interest, id});
  if (interest.low != 0) inner_->union_low.fetch_or(interest.low);
  if (interest.high != 0) inner_->union_high.fetch_or(interest.high);
  unused = inner_->publish(std::move(next));
  guard.unlock();
  return Subscription(inner_, id);
}

Subscription CoreEventBus::subscribe_handler(std::shared_ptr<EventHandler> handler) {
  const InterestMask interest = handler->interest();
  return subscribe(std::move(handler), interest);
}

namespace {

// Counts a dispatch in the bus's readers for its scope (a handler may throw).
class ReaderScope {
 public:
  explicit ReaderScope(detail::EventBusInner& inner) : inner_(inner) { inner_.readers.fetch_add(1); }
  ReaderScope(const ReaderScope&) = delete;
  ReaderScope& operator=(const ReaderScope&) = delete;
  ~ReaderScope() {
    if (inner_.readers.fetch_sub(1) == 1 && inner_.has_retired.load()) inner_.reclaim();
  }

 private:
  detail::EventBusInner& inner_;
};

}  // namespace

void CoreEventBus::deliver(std::shared_ptr<const Event> event) const {
  const EventKind kind = event->kind();
  ReaderScope reading(*inner_);
  const auto& entries = inner_->current.load()->entries;
  std::size_t last = entries.size();
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].interest.has(kind)) {
      last = i;
      break;
    }
  }
  // The union of interests only grows, so the handler that wanted the kind may be gone.
  if (last == entries.size()) return;
  // The last interested handler is handed the reference itself.
  for (std::size_t i = 0; i < last; ++i) {
    if (entries[i].interest.has(kind)) entries[i].handler->handle_event(event);
  }
  entries[last].handler->handle_event(std::move(event));
}

std::size_t CoreEventBus::handler_count() const {
  std::shared_lock guard(inner_->lock);
  return inner_->handlers->entries.size();
}

}  // namespace oriel::events
