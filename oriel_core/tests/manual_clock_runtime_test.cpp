#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/oneshot.hpp"
#include "oriel_core/time.hpp"

namespace oriel_core::runtime {
namespace {

namespace asio = boost::asio;
using runtime_impl::DefaultRuntime;

// Records the virtual instant at which each of its sleeps ended.
Task backoff(std::vector<Duration> delays, std::shared_ptr<std::vector<std::uint64_t>> woke) {
  DefaultRuntime rt;
  for (Duration d : delays) {
    co_await rt.sleep(d);
    woke->push_back(time::Instant::now().nanos());
  }
}

TEST(ManualClockRuntimeTest, AdvanceFiresEachTimerAtItsOwnDeadline) {
  ManualClockRuntime rt(1'000'000);
  auto woke = std::make_shared<std::vector<std::uint64_t>>();
  {
    auto enter = rt.enter();
    DefaultRuntime().spawn_detached(backoff({Duration::from_secs(1), Duration::from_secs(2), Duration::from_secs(4)}, woke));
  }
  rt.run_until_idle();
  EXPECT_TRUE(woke->empty());
  EXPECT_EQ(rt.pending_timers(), 1u);
  rt.advance(Duration::from_millis(3500));  // 1 s fires, the 2 s sleep it starts fires at 3 s
  EXPECT_EQ(*woke, (std::vector<std::uint64_t>{1'000'000'000, 3'000'000'000}));
  EXPECT_EQ(rt.elapsed(), Duration::from_millis(3500));
  EXPECT_EQ(time::time_provider().now_millis(), 1'003'500);  // wall clock moves too
  rt.advance(Duration::from_millis(3500));
  EXPECT_EQ(woke->back(), 7'000'000'000u);
  EXPECT_EQ(rt.pending_timers(), 0u);
}

Task await_it(Task t) { co_await std::move(t); }

TEST(ManualClockRuntimeTest, SleepDeadlineIsFixedWhenSleepIsCalled) {
  ManualClockRuntime rt;
  Task s = [&] {
    auto enter = rt.enter();
    return DefaultRuntime().sleep(Duration::from_secs(10));
  }();
  rt.advance(Duration::from_secs(10));
  rt.block_on(await_it(std::move(s)));  // already due: no further time passes
  EXPECT_EQ(rt.elapsed(), Duration::from_secs(10));
}

Task long_timeout(std::shared_ptr<bool> elapsed) {
  DefaultRuntime rt;
  auto r = co_await timeout(rt, Duration::from_secs(20), wait_for_shutdown(ShutdownSignal()));
  *elapsed = !r.has_value();
}

TEST(ManualClockRuntimeTest, BlockOnJumpsToTheNextTimerWhenNothingCanRun) {
  ManualClockRuntime rt;
  auto elapsed = std::make_shared<bool>(false);
  rt.block_on(long_timeout(elapsed));
  EXPECT_TRUE(*elapsed);
  EXPECT_EQ(rt.elapsed(), Duration::from_secs(20));
}

asio::awaitable<int> blocking_value() {
  DefaultRuntime rt;
  co_return co_await blocking(rt, [] { return 5; });
}

Task park_on(sync::oneshot::Receiver<int> rx) { (void)co_await rx.recv(); }

asio::awaitable<int> value_from(sync::oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

TEST(ManualClockRuntimeTest, WaitsForBlockingWorkAndReportsAStuckTask) {
  ManualClockRuntime rt;
  EXPECT_EQ(rt.block_on(blocking_value()), 5);
  EXPECT_EQ(rt.elapsed(), Duration());
  // Nothing will ever send: block_on cannot finish and says so instead of hanging.
  auto ch = sync::oneshot::channel<int>();
  EXPECT_THROW(rt.block_on(park_on(std::move(ch.second))), std::logic_error);
  // The stuck task was ended before block_on threw.
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_TRUE(ch.first.is_closed());
  // Likewise with a result: nothing is left to write it into the finished block_on.
  auto ch2 = sync::oneshot::channel<int>();
  EXPECT_THROW((void)rt.block_on(value_from(std::move(ch2.second))), std::logic_error);
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_FALSE(ch2.first.send(7));
  rt.run_until_idle();
}

}  // namespace
}  // namespace oriel_core::runtime
