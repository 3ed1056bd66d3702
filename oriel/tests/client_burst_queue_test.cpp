#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "oriel/service/burst_queue.hpp"
#include "oriel/service/flush_scope.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace client_burst_queue_test {
namespace {

namespace asio = boost::asio;
using oriel::client::BurstConsumer;
using oriel::client::BurstProducer;
using oriel::client::BurstTake;
using oriel::client::FlushScope;
using Item = std::shared_ptr<int>;
using Push = oriel::client::BurstQueue<Item>::Push;

Item item(int v) { return std::make_shared<int>(v); }

std::vector<int> values(const std::vector<Item>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(*i);
  return out;
}

TEST(BurstQueue, KeepsOrderAndItsBoundAndNamesOneFirstPush) {
  BurstProducer<Item> producer(3);
  auto& q = producer.queue();
  std::vector<Push> pushes;
  for (int v = 1; v <= 3; ++v) {
    auto i = item(v);
    pushes.push_back(q.try_push(i));
    EXPECT_EQ(i, nullptr);  // moved into the queue
  }
  EXPECT_EQ(pushes, (std::vector<Push>{Push::QueuedFirst, Push::Queued, Push::Queued}));
  auto refused = item(4);
  EXPECT_EQ(q.try_push(refused), Push::Full);
  ASSERT_NE(refused, nullptr);  // a refused item stays with the caller
  EXPECT_EQ(q.len(), 3u);

  // Taken items no longer count against the bound.
  std::vector<Item> out;
  EXPECT_EQ(q.take(out, 2), BurstTake::Some);
  EXPECT_EQ(values(out), (std::vector<int>{1, 2}));
  EXPECT_EQ(q.try_push(refused), Push::Queued);
  auto five = item(5);
  EXPECT_EQ(q.try_push(five), Push::Queued);
  EXPECT_EQ(q.try_push(five), Push::Full);
  // `max` counts what `out` holds already.
  EXPECT_EQ(q.take(out, 4), BurstTake::Some);
  EXPECT_EQ(values(out), (std::vector<int>{1, 2, 3, 4}));
  out.clear();
  EXPECT_EQ(q.take(out, 4), BurstTake::Some);
  EXPECT_EQ(values(out), (std::vector<int>{5}));
  out.clear();
  EXPECT_EQ(q.take(out, 4), BurstTake::Empty);
}

struct WorkerLog {
  std::vector<int> got;
  int waits = 0;
  bool ended = false;
};

asio::awaitable<void> worker(BurstConsumer<Item> consumer, std::shared_ptr<WorkerLog> log) {
  std::vector<Item> batch;
  for (;;) {
    const BurstTake took = consumer.take(batch, 2);
    if (took == BurstTake::Ended) break;
    if (took == BurstTake::Empty) {
      ++log->waits;
      co_await consumer.wait();
      continue;
    }
    for (const auto& i : batch) log->got.push_back(*i);
    batch.clear();
  }
  log->ended = true;
}

// A parked worker is woken by a run of pushes once, takes all of them, and after the
// sending side is gone drains what was queued before it ends.
TEST(BurstQueue, WorkerWakesOncePerRunOfPushesAndDrainsBeforeItEnds) {
  oriel_core::runtime::ManualClockRuntime rt;
  std::optional<BurstProducer<Item>> producer(std::in_place, 16);
  auto log = std::make_shared<WorkerLog>();
  {
    auto inside = rt.enter();
    rt.handle()->spawn_detached(worker(BurstConsumer<Item>(producer->shared_queue()), log));
  }
  rt.run_until_idle();
  EXPECT_EQ(log->waits, 1);

  for (int v = 1; v <= 5; ++v) {
    auto i = item(v);
    ASSERT_NE(producer->queue().try_push(i), Push::Full);
  }
  rt.run_until_idle();
  EXPECT_EQ(log->got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(log->waits, 2);  // one wake for the five, then parked again

  auto last = item(6);
  ASSERT_EQ(producer->queue().try_push(last), Push::Queued);
  auto queue = producer->shared_queue();
  producer.reset();
  rt.run_until_idle();
  EXPECT_EQ(log->got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(log->ended);
  // The worker's side closed as its frame ended: later pushes are refused.
  auto late = item(7);
  EXPECT_EQ(queue->try_push(late), Push::Closed);
  EXPECT_NE(late, nullptr);
}

// The worker's side gone (its frame destroyed before it ever ran, as at a runtime's end)
// drops what is queued and refuses the pushes after it.
TEST(BurstQueue, WorkerSideGoneDropsQueuedItemsAndRefusesMore) {
  BurstProducer<Item> producer(4);
  auto queued = item(1);
  std::weak_ptr<int> watch = queued;
  ASSERT_EQ(producer.queue().try_push(queued), Push::QueuedFirst);
  {
    auto never_run = worker(BurstConsumer<Item>(producer.shared_queue()), std::make_shared<WorkerLog>());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(producer.queue().len(), 0u);
  auto refused = item(2);
  EXPECT_EQ(producer.queue().try_push(refused), Push::Closed);
  EXPECT_NE(refused, nullptr);
  std::vector<Item> out;
  EXPECT_EQ(producer.queue().take(out, 4), BurstTake::Ended);
}

// A parked wait that is cancelled ends with operation_aborted and loses nothing queued.
TEST(BurstQueue, CancelledWaitLosesNothing) {
  oriel_core::runtime::ManualClockRuntime rt;
  BurstProducer<Item> producer(4);
  auto queue = producer.shared_queue();
  auto aborted = std::make_shared<bool>(false);
  auto waiting = [](std::shared_ptr<oriel::client::BurstQueue<Item>> q, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
    try {
      co_await q->wait();
    } catch (const boost::system::system_error& e) {
      *flag = e.code() == asio::error::operation_aborted;
    }
  };
  oriel_core::runtime::AbortHandle handle = [&] {
    auto inside = rt.enter();
    return rt.handle()->spawn(waiting(queue, aborted));
  }();
  rt.run_until_idle();
  handle.abort();
  rt.run_until_idle();
  EXPECT_TRUE(*aborted);
  auto later = item(3);
  ASSERT_EQ(queue->try_push(later), Push::QueuedFirst);
  std::vector<Item> out;
  EXPECT_EQ(queue->take(out, 4), BurstTake::Some);
  EXPECT_EQ(values(out), (std::vector<int>{3}));
}

// Tracked pushes share one guard of the flush scope: the push that finds the queue idle takes
// it, it covers what is queued and what the worker took, and the take that finds the queue
// empty again releases it. A closed scope refuses a tracked push before the queue's own
// refusals, and the worker's side gone releases the guard with the dropped items.
TEST(BurstQueue, TrackedPushesHoldOneFlushGuardUntilATakeFindsTheQueueEmpty) {
  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto rth = rt.handle();
  const auto bound = oriel_core::Duration::from_millis(20);
  auto scope = FlushScope::create();
  BurstProducer<Item> producer(3);
  auto& q = producer.queue();
  std::vector<Item> out;

  auto one = item(1);
  auto two = item(2);
  EXPECT_EQ(q.try_push_tracked(one, *scope), Push::QueuedFirst);
  EXPECT_EQ(q.try_push_tracked(two, *scope), Push::Queued);
  EXPECT_EQ(scope->live(), 1u);
  EXPECT_EQ(q.take(out, 4), BurstTake::Some);
  EXPECT_EQ(scope->live(), 1u);  // taken, not yet written
  auto three = item(3);
  EXPECT_EQ(q.try_push_tracked(three, *scope), Push::Queued);  // covered by the same guard
  out.clear();
  EXPECT_EQ(q.take(out, 4), BurstTake::Some);
  EXPECT_EQ(values(out), (std::vector<int>{3}));
  scope->close();
  EXPECT_FALSE(rt.block_on(scope->wait_idle(*rth, bound)));  // a flush waits for item 3
  out.clear();
  EXPECT_EQ(q.take(out, 4), BurstTake::Empty);
  EXPECT_EQ(scope->live(), 0u);
  EXPECT_TRUE(rt.block_on(scope->wait_idle(*rth, bound)));

  // Refused on a closed scope whether the queue holds its guard or not, and before Full.
  auto four = item(4);
  EXPECT_EQ(q.try_push_tracked(four, *scope), Push::Untracked);
  EXPECT_NE(four, nullptr);
  scope->reopen();
  EXPECT_EQ(q.try_push_tracked(four, *scope), Push::Queued);
  scope->close();
  auto five = item(5);
  EXPECT_EQ(q.try_push_tracked(five, *scope), Push::Untracked);
  EXPECT_NE(five, nullptr);
  EXPECT_EQ(q.len(), 1u);
  EXPECT_EQ(scope->live(), 1u);
  scope->reopen();
  for (int v = 6; v <= 7; ++v) {
    auto plain = item(v);
    ASSERT_EQ(q.try_push(plain), Push::Queued);
  }
  EXPECT_EQ(q.try_push_tracked(five, *scope), Push::Full);
  scope->close();
  EXPECT_EQ(q.try_push_tracked(five, *scope), Push::Untracked);
  scope->reopen();
  EXPECT_EQ(scope->live(), 1u);

  // The worker's side gone drops the items and their guard; later pushes are refused.
  { BurstConsumer<Item> gone(producer.shared_queue()); }
  EXPECT_EQ(scope->live(), 0u);
  EXPECT_EQ(q.try_push_tracked(five, *scope), Push::Closed);
  EXPECT_EQ(scope->live(), 0u);
}

// Producers on four threads against a worker on a two-thread runtime and a small bound:
// every item arrives once, each producer's in its order.
asio::awaitable<void> collect(BurstConsumer<std::pair<int, int>> consumer, std::vector<std::vector<int>>* got,
                              std::shared_ptr<std::promise<void>> ended) {
  std::vector<std::pair<int, int>> batch;
  for (;;) {
    const BurstTake took = consumer.take(batch, 4);
    if (took == BurstTake::Ended) break;
    if (took == BurstTake::Empty) {
      co_await consumer.wait();
      continue;
    }
    for (const auto& one : batch) (*got)[static_cast<std::size_t>(one.first)].push_back(one.second);
    batch.clear();
  }
  ended->set_value();
}

// Plain and tracked pushes alike; tracked ones also leave no flush guard behind, though the
// queue gives its guard up and takes it again each time the worker drains it and parks.
TEST(BurstQueue, ProducersOnManyThreadsLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  using Pair = std::pair<int, int>;
  using P = oriel::client::BurstQueue<Pair>::Push;
  for (const bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "plain");
    oriel_core::runtime::MultiThreadRuntime rt{2, 1};
    auto scope = FlushScope::create();
    std::vector<std::vector<int>> got(kProducers);
    auto ended = std::make_shared<std::promise<void>>();
    auto finished = ended->get_future();
    std::optional<BurstProducer<Pair>> producer(std::in_place, 16);
    {
      auto inside = rt.enter();
      rt.handle()->spawn_detached(collect(BurstConsumer<Pair>(producer->shared_queue()), &got, ended));
    }
    auto push = [&producer, &scope, tracked](Pair& one) {
      return tracked ? producer->queue().try_push_tracked(one, *scope) : producer->queue().try_push(one);
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&push, p] {
        for (int v = 0; v < kEach; ++v) {
          Pair one(p, v);
          P r = push(one);
          while (r == P::Full) {
            std::this_thread::yield();
            r = push(one);
          }
          ASSERT_TRUE(r == P::Queued || r == P::QueuedFirst);
        }
      });
    }
    for (auto& t : threads) t.join();
    producer.reset();
    finished.wait();
    EXPECT_EQ(scope->live(), 0u);
    for (int p = 0; p < kProducers; ++p) {
      std::vector<int> expected(kEach);
      for (int v = 0; v < kEach; ++v) expected[static_cast<std::size_t>(v)] = v;
      EXPECT_EQ(got[static_cast<std::size_t>(p)], expected) << "producer " << p;
    }
  }
}

}  // namespace
}  // namespace client_burst_queue_test
