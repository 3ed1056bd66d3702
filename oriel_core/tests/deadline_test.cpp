/*
 * Exercises one-shot deadlines that run a callback after a delay unless cancelled first. The tests
 * start them inside coroutines, because Deadline::start is given the running task's executor along
 * with a Runtime. Where a firing matters, the callback records it in shared state that the test
 * reads afterwards. Tests that wait in real time sleep for longer than the delays, while the
 * manual clock is advanced step by step. Deadlines kept in a shared holder outlive the task, and
 * in one case the runtime, that started them.
 */
#include "oriel_core/runtime/deadline.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"

namespace oriel_core::runtime {
namespace {

namespace asio = boost::asio;
using runtime_impl::DefaultRuntime;

// A Runtime of another kind: forwards to this program's, so the deadline takes its
// task-based form.
class ForwardingRuntime final : public Runtime {
 public:
  AbortHandle spawn(Task f) override { return inner_.spawn(std::move(f)); }
  Task sleep(Duration d) override { return inner_.sleep(d); }
  Task spawn_blocking(BlockingClosure c) override { return inner_.spawn_blocking(std::move(c)); }
  std::optional<Task> yield_now() override { return std::nullopt; }

 private:
  DefaultRuntime inner_;
};

// Starts one deadline that fires and one that is called off, then outlives both.
Task fire_one_cancel_one(Runtime* rt, std::shared_ptr<std::atomic<int>> fired, std::shared_ptr<std::atomic<int>> cancelled) {
  auto ex = co_await asio::this_coro::executor;
  auto a = Deadline::start(*rt, ex, Duration::from_millis(5), [fired] { ++*fired; });
  auto b = Deadline::start(*rt, ex, Duration::from_millis(5), [cancelled] { ++*cancelled; });
  b.cancel();
  b.cancel();  // a second call does nothing
  // 30 ms is well past both 5 ms delays, so a callback that ignored its cancel would have had time
  // to show up too.
  co_await rt->sleep(Duration::from_millis(30));
  a.cancel();  // after it fired: does nothing
}

TEST(DeadlineTest, FiresOnceUnlessCalledOffOnEveryRuntimeKind) {
  for (bool forwarding : {false, true}) {
    SCOPED_TRACE(forwarding ? "another Runtime" : "this program's runtime");
    CurrentThreadRuntime rt(1);
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto cancelled = std::make_shared<std::atomic<int>>(0);
    // The task receives only a raw pointer, so this handle has to live until block_on returns.
    std::shared_ptr<Runtime> handle =
        forwarding ? std::shared_ptr<Runtime>(std::make_shared<ForwardingRuntime>()) : rt.handle();
    rt.block_on(fire_one_cancel_one(handle.get(), fired, cancelled));
    EXPECT_EQ(fired->load(), 1);
    EXPECT_EQ(cancelled->load(), 0);
  }
}

// Lets deadlines outlive the task that starts them. The members are default-constructed and get a
// running deadline by assignment once that task runs.
struct Held {
  Deadline kept;
  Deadline dropped;
};

Task start_two(std::shared_ptr<Held> held, std::shared_ptr<int> fired) {
  DefaultRuntime rt;
  auto ex = co_await asio::this_coro::executor;
  // The local rt ends with this task while the deadlines live on in held, so they must not depend
  // on that object.
  held->kept = Deadline::start(rt, ex, Duration::from_secs(10), [fired] { ++*fired; });
  // Adding 100 instead of 1 makes a wrong firing of this deadline stand out in the shared count.
  held->dropped = Deadline::start(rt, ex, Duration::from_secs(5), [fired] { *fired += 100; });
}

TEST(DeadlineTest, VirtualDeadlineFiresOnAdvanceAndLeavesNoTimerWhenCalledOff) {
  ManualClockRuntime rt;
  auto held = std::make_shared<Held>();
  auto fired = std::make_shared<int>(0);
  {
    auto enter = rt.enter();
    DefaultRuntime().spawn_detached(start_two(held, fired));
  }
  // The spawned task has to run first, since neither deadline is started before that.
  rt.run_until_idle();
  EXPECT_EQ(rt.pending_timers(), 2u);
  held->dropped.cancel();
  EXPECT_EQ(rt.pending_timers(), 1u);
  // 9 s passes the 5 s mark of the cancelled deadline but not the 10 s of the kept one; the next
  // second reaches 10 exactly and fires it.
  rt.advance(Duration::from_secs(9));
  EXPECT_EQ(*fired, 0);
  rt.advance(Duration::from_secs(1));
  EXPECT_EQ(*fired, 1);
  EXPECT_EQ(rt.pending_timers(), 0u);
}

// Deadlines started out of order, one called off while it is the earliest: the others
// fire in deadline order.
Task out_of_order(std::shared_ptr<std::vector<int>> order) {
  DefaultRuntime rt;
  auto ex = co_await asio::this_coro::executor;
  auto late = Deadline::start(rt, ex, Duration::from_millis(30), [order] { order->push_back(30); });
  auto early = Deadline::start(rt, ex, Duration::from_millis(10), [order] { order->push_back(10); });
  auto middle = Deadline::start(rt, ex, Duration::from_millis(20), [order] { order->push_back(20); });
  early.cancel();
  // Keeps the task alive past the longest delay of 30 ms, so both remaining callbacks can run
  // before block_on returns.
  co_await rt.sleep(Duration::from_millis(50));
}

Task start_and_hold(std::shared_ptr<Held> held) {
  DefaultRuntime rt;
  auto ex = co_await asio::this_coro::executor;
  held->kept = Deadline::start(rt, ex, Duration::from_secs(60), [] {});
}

TEST(DeadlineTest, QueuedDeadlinesFireInOrderAndMayOutliveTheirRuntime) {
  auto order = std::make_shared<std::vector<int>>();
  {
    MultiThreadRuntime rt(2, 1);
    rt.block_on(out_of_order(order));
  }
  // The vector has no lock of its own; it is read only after the runtime has been destroyed.
  EXPECT_EQ(*order, (std::vector<int>{20, 30}));

  // Still queued when its runtime ends: it never fires and can be called off afterwards.
  auto held = std::make_shared<Held>();
  {
    CurrentThreadRuntime rt(1);
    // block_on returns once the task ends, so the runtime is destroyed with the 60 s deadline
    // still queued.
    rt.block_on(start_and_hold(held));
  }
  held->kept.cancel();
}

}  // namespace
}  // namespace oriel_core::runtime
