// The bot's callback adapter: direct delivery in tasks of their own, ordered delivery in
// dispatch order, the full queue (Messages kept, other kinds dropped and counted), a
// failing callback, and a client gone while events wait.

#include <gtest/gtest.h>

#include "oriel/bot/callback_bus_adapter.hpp"
#include "oriel/testing/client_harness.hpp"
#include "oriel/testing/log_capture.hpp"

namespace oriel::bot::events_adapter_test {
namespace {

namespace asio = boost::asio;
using events::EventKind;
using events::InterestMask;

// The tests drive an adapter that hands client events to registered callbacks in one of two ways.
// Given a callback list, handle_event spawns a task for each callback interested in the event.
// Given an OrderedQueue, it only queues the event, and a single ordered_delivery task takes events
// one by one and runs the callbacks in list order. Callbacks run only when the harness runtime
// does, so checks on the calls come after h.idle(). In both ways delivery stops once the client is
// gone.
struct Seen {
  std::vector<std::string> calls;  // "<callback>:<kind>"
};

// With a gate, each call waits for a notification before it is noted down. That holds the ordered
// task inside its first callback while the test fills the queue.
EventCallback recorder(std::shared_ptr<Seen> seen, std::string name,
                       std::shared_ptr<oriel_core::sync::Notify> gate = nullptr) {
  return [seen, name, gate](SharedEvent e, std::shared_ptr<client::Client>) -> asio::awaitable<void> {
    if (gate) {
      auto listener = gate->listen();
      co_await listener.wait();
    }
    seen->calls.push_back(name + ":" + std::to_string(events::kind_number(e->kind())));
  };
}

EventCallback thrower() {
  return [](SharedEvent, std::shared_ptr<client::Client>) -> asio::awaitable<void> {
    throw std::runtime_error("callback failed");
    // The unreachable co_return makes the lambda a coroutine. The exception is then thrown while
    // the callback is awaited and not when it is called.
    co_return;
  };
}

CallbackList list(std::vector<RegisteredHandler> v) {
  return std::make_shared<const std::vector<RegisteredHandler>>(std::move(v));
}

// The callback sits behind a shared pointer because a coroutine lambda keeps its captures in the
// closure, which must outlive each running call.
RegisteredHandler handler(EventCallback cb, InterestMask interest = InterestMask::all()) {
  return {std::make_shared<const EventCallback>(std::move(cb)), interest};
}

SharedEvent event(events::Event e) { return std::make_shared<const events::Event>(std::move(e)); }

TEST(EventsAdapterTest, DirectDeliveryRunsEachInterestedCallbackInItsOwnTask) {
  oriel::testing::ClientHarness h;
  auto seen = std::make_shared<Seen>();
  auto adapter = std::make_shared<CallbackBusAdapter>(
      list({handler(recorder(seen, "a"), InterestMask::of({EventKind::Connected})), handler(thrower()),
            handler(recorder(seen, "b"), InterestMask::of({EventKind::Disconnected}))}),
      h.client, h.rt.handle());
  // The adapter's interest is the union over its callbacks. The thrower listens to everything, so
  // the two narrow masks do not limit it.
  EXPECT_EQ(adapter->interest(), InterestMask::all());
  {
    auto inside = h.rt.enter();
    adapter->handle_event(event(events::Connected{}));
    adapter->handle_event(event(events::Disconnected{}));
    // Nothing runs on the dispatching task.
    EXPECT_TRUE(seen->calls.empty());
  }
  h.idle();
  // Each callback has a task of its own, so their order is not part of the contract and is sorted
  // away.
  std::sort(seen->calls.begin(), seen->calls.end());
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"a:0", "b:1"}));

  // Without the client nothing is spawned.
  std::weak_ptr<client::Client> gone;
  CallbackBusAdapter orphan(list({handler(recorder(seen, "c"))}), gone, h.rt.handle());
  orphan.handle_event(event(events::Connected{}));
  h.idle();
  EXPECT_EQ(seen->calls.size(), 2u);
}

TEST(EventsAdapterTest, OrderedDeliveryKeepsMessagesOnAFullQueueAndDropsTheRest) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(capacity);
    oriel::testing::ClientHarness h;
    oriel::testing::LogCapture log("oriel::bot");
    auto seen = std::make_shared<Seen>();
    auto gate = std::make_shared<oriel_core::sync::Notify>();
    auto callbacks = list({handler(recorder(seen, "a", gate)), handler(thrower()), handler(recorder(seen, "b"))});
    auto queue = std::make_shared<OrderedQueue>(capacity);
    // A capacity of 0 is raised to 1, so both rounds behave alike.
    EXPECT_EQ(queue->capacity(), 1u);
    auto adapter = std::make_shared<CallbackBusAdapter>(queue, union_interest(*callbacks), h.client);
    {
      auto inside = h.rt.enter();
      std::move(h.rt.handle()->spawn(CallbackBusAdapter::ordered_delivery(queue, h.client, callbacks))).detach();
    }
    h.idle();
    {
      auto inside = h.rt.enter();
      adapter->handle_event(event(events::Connected{}));  // taken at once; "a" then waits
      // The delivery task must take Connected now. Otherwise it would fill the only place, and
      // Disconnected would be dropped.
      h.idle();
      adapter->handle_event(event(events::Disconnected{}));  // queued
      adapter->handle_event(event(events::LoggedOut{}));     // dropped
      adapter->handle_event(event(events::Messages{}));      // kept beyond the capacity
      adapter->handle_event(event(events::StreamReplaced{}));  // dropped, behind the Messages
      adapter->handle_event(event(events::Messages{}));
    }
    EXPECT_EQ(adapter->dropped_events(), 2u);
    // Disconnected and the two Messages wait here. The queue can grow past its capacity, but only
    // through Messages.
    EXPECT_EQ(queue->len(), 3u);
    // Four rounds release the event already being handled and the three that wait.
    for (int i = 0; i < 4; ++i) {
      gate->notify_waiters();
      h.idle();
    }
    // The thrower stands between "a" and "b", so each "b" entry shows that a failing callback ends
    // neither its event nor the task.
    EXPECT_EQ(seen->calls, (std::vector<std::string>{"a:0", "b:0", "a:1", "b:1", "a:10", "b:10", "a:10", "b:10"}));
    EXPECT_TRUE(log.has("warning ordered event delivery callback panicked; continuing"));
    // LoggedOut was the first event dropped, so the running count in its warning is 1.
    EXPECT_TRUE(log.has("warning ordered event delivery queue full; dropping event of kind 4 (1 dropped so far)"));
  }
}

TEST(EventsAdapterTest, ClientGoneWhileEventsWaitEndsTheDeliveryTask) {
  oriel::testing::ClientHarness h;
  auto seen = std::make_shared<Seen>();
  auto queue = std::make_shared<OrderedQueue>(4);
  auto callbacks = list({handler(recorder(seen, "a"))});
  std::weak_ptr<client::Client> gone;
  auto adapter = std::make_shared<CallbackBusAdapter>(queue, union_interest(*callbacks), gone);
  // Queueing needs neither a running runtime nor a live client. Both events wait until the
  // delivery task starts and finds the client gone.
  adapter->handle_event(event(events::Connected{}));
  adapter->handle_event(event(events::Connected{}));
  {
    auto inside = h.rt.enter();
    std::move(h.rt.handle()->spawn(CallbackBusAdapter::ordered_delivery(queue, gone, callbacks))).detach();
  }
  h.idle();
  EXPECT_TRUE(seen->calls.empty());
  // The receiver is closed: later events are refused and nothing is kept.
  EXPECT_EQ(queue->try_push(event(events::Connected{})), OrderedQueue::Push::Closed);
  // The two waiting events were discarded as well, so a finished delivery task leaves nothing held
  // in the queue.
  EXPECT_EQ(queue->len(), 0u);
}

}  // namespace
}  // namespace oriel::bot::events_adapter_test
