#include "oriel/bot/callback_bus_adapter.hpp"

#include <boost/system/system_error.hpp>

#include "oriel/client/client.hpp"
#include "oriel_core/log.hpp"
#include "bot/bot_log.hpp"

namespace oriel::bot {

namespace asio = boost::asio;

namespace {

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// One callback on one event; a failure ends only this task.
asio::awaitable<void> run_direct(std::shared_ptr<const EventCallback> callback, SharedEvent event,
                                 std::shared_ptr<client::Client> client) {
  try {
    co_await (*callback)(std::move(event), std::move(client));
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) throw;
    bot_log()->warn("event callback failed: {}", e.what());
  } catch (const std::exception& e) {
    bot_log()->warn("event callback failed: {}", e.what());
  }
}

}  // namespace

events::InterestMask union_interest(const std::vector<RegisteredHandler>& callbacks) {
  events::InterestMask m;
  for (const auto& c : callbacks) m = m | c.interest;
  return m;
}

OrderedQueue::Push OrderedQueue::try_push(SharedEvent event) {
  {
    std::lock_guard lk(m_);
    if (receiver_closed_) return Push::Closed;
    if (items_.size() >= capacity_ && event->kind() != events::EventKind::Messages) return Push::Dropped;
    items_.push_back(std::move(event));
  }
  notify_.notify_one();
  return Push::Accepted;
}

asio::awaitable<std::optional<SharedEvent>> OrderedQueue::recv() {
  for (;;) {
    auto listener = notify_.listen();
    {
      std::lock_guard lk(m_);
      if (!items_.empty()) {
        SharedEvent e = std::move(items_.front());
        items_.pop_front();
        co_return e;
      }
      if (sender_closed_) co_return std::nullopt;
    }
    co_await listener.wait();
  }
}

void OrderedQueue::close_sender() {
  {
    std::lock_guard lk(m_);
    sender_closed_ = true;
  }
  notify_.notify_waiters();
}

void OrderedQueue::close_receiver() {
  std::deque<SharedEvent> gone;
  {
    std::lock_guard lk(m_);
    receiver_closed_ = true;
    gone.swap(items_);
  }
}

std::size_t OrderedQueue::len() const {
  std::lock_guard lk(m_);
  return items_.size();
}

CallbackBusAdapter::CallbackBusAdapter(CallbackList callbacks, std::weak_ptr<client::Client> client,
                                       std::shared_ptr<oriel_core::runtime::Runtime> runtime)
    : callbacks_(std::move(callbacks)),
      interest_(union_interest(*callbacks_)),
      client_(std::move(client)),
      runtime_(std::move(runtime)) {}

CallbackBusAdapter::CallbackBusAdapter(std::shared_ptr<OrderedQueue> queue, events::InterestMask interest,
                                       std::weak_ptr<client::Client> client)
    : queue_(std::move(queue)), interest_(interest), client_(std::move(client)) {}

CallbackBusAdapter::~CallbackBusAdapter() {
  if (queue_) queue_->close_sender();
}

void CallbackBusAdapter::handle_event(SharedEvent event) {
  try {
    if (queue_) {
      switch (queue_->try_push(event)) {
        case OrderedQueue::Push::Accepted:
          return;
        case OrderedQueue::Push::Dropped: {
          const std::uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
          bot_log()->warn("ordered event delivery queue full; dropping event of kind {} ({} dropped so far)",
                          events::kind_number(event->kind()), n);
          return;
        }
        case OrderedQueue::Push::Closed:
          bot_log()->debug("ordered event delivery channel closed; dropping event");
          return;
      }
      return;
    }
    auto client = client_.lock();
    if (!client) return;
    const events::EventKind k = event->kind();
    for (const auto& c : *callbacks_) {
      if (!c.interest.has(k)) continue;
      runtime_->spawn_detached(run_direct(c.callback, event, client));
    }
  } catch (const std::exception& e) {
    bot_log()->warn("event delivery failed: {}", e.what());
  }
}

asio::awaitable<void> CallbackBusAdapter::ordered_delivery(std::shared_ptr<OrderedQueue> queue,
                                                           std::weak_ptr<client::Client> weak, CallbackList callbacks) {
  struct CloseOnExit {
    std::shared_ptr<OrderedQueue> q;
    ~CloseOnExit() { q->close_receiver(); }
  } close_on_exit{queue};
  for (;;) {
    auto next = co_await queue->recv();
    if (!next) co_return;
    auto client = weak.lock();
    if (!client) co_return;
    SharedEvent event = std::move(*next);
    const events::EventKind k = event->kind();
    for (const auto& c : *callbacks) {
      if (!c.interest.has(k)) continue;
      try {
        co_await (*c.callback)(event, client);
      } catch (const boost::system::system_error& e) {
        if (is_aborted(e)) throw;
        bot_log()->warn("ordered event delivery callback panicked; continuing");
      } catch (const std::exception&) {
        bot_log()->warn("ordered event delivery callback panicked; continuing");
      }
    }
  }
}

}  // namespace oriel::bot
