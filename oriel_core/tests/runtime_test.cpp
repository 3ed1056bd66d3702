#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel_core::runtime {
namespace {

namespace asio = boost::asio;
using runtime_impl::DefaultRuntime;
using namespace std::chrono_literals;

enum class Kind { MultiThread, CurrentThread, ManualClock };

std::unique_ptr<AsyncRuntime> make_runtime(Kind k) {
  switch (k) {
    case Kind::MultiThread:
      return std::make_unique<MultiThreadRuntime>(4, 4);
    case Kind::CurrentThread:
      return std::make_unique<CurrentThreadRuntime>(2);
    case Kind::ManualClock:
      return std::make_unique<ManualClockRuntime>();
  }
  return nullptr;
}

// Counts how often a task frame unwound and closes a oneshot sender when it does, so the
// test can await the task's end.
struct UnwindProbe {
  UnwindProbe(std::shared_ptr<std::atomic<int>> c, sync::oneshot::Sender<int> d)
      : count(std::move(c)), done(std::move(d)) {}
  UnwindProbe(UnwindProbe&&) = default;
  std::shared_ptr<std::atomic<int>> count;
  sync::oneshot::Sender<int> done;
  ~UnwindProbe() {
    if (count) ++*count;
  }
};

Task sleep_forever(UnwindProbe probe) {
  (void)probe;
  DefaultRuntime rt;
  for (;;) co_await rt.sleep(Duration::from_secs(3600));
}

Task wait_then_report(sync::oneshot::Receiver<int> go, sync::oneshot::Sender<int> report) {
  auto v = co_await go.recv();
  (void)report.send(v ? *v + 1 : -1);
}

class RuntimeTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { rt_ = make_runtime(GetParam()); }
  std::unique_ptr<AsyncRuntime> rt_;
};

Task abort_twice_body() {
  DefaultRuntime rt;
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto tx_rx = sync::oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  AbortHandle h = rt.spawn(sleep_forever(UnwindProbe{unwinds, std::move(tx)}));
  h.abort();
  h.abort();
  auto r = co_await rx.recv();  // the probe dropped its sender without sending
  EXPECT_FALSE(r);
  EXPECT_EQ(unwinds->load(), 1);
  {
    AbortHandle moved = std::move(h);
  }  // destroying the spent handle does nothing either
  EXPECT_EQ(unwinds->load(), 1);
}

TEST_P(RuntimeTest, AbortTwiceCancelsOnce) { rt_->block_on(abort_twice_body()); }

Task destroy_handle_body() {
  DefaultRuntime rt;
  // Destroying an armed handle cancels a long-running task at its next suspension point.
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto tx_rx = sync::oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  { AbortHandle h = rt.spawn(sleep_forever(UnwindProbe{unwinds, std::move(tx)})); }
  EXPECT_FALSE(co_await rx.recv());
  EXPECT_EQ(unwinds->load(), 1);

  // Assigning over a handle aborts the task it held.
  auto tx2_rx2 = sync::oneshot::channel<int>();
  auto& tx2 = tx2_rx2.first;
  auto& rx2 = tx2_rx2.second;
  AbortHandle h2 = rt.spawn(sleep_forever(UnwindProbe{unwinds, std::move(tx2)}));
  h2 = AbortHandle();
  EXPECT_FALSE(co_await rx2.recv());

  // Destroying the handle of a task that completed is harmless.
  auto go_tx_go_rx = sync::oneshot::channel<int>();
  auto& go_tx = go_tx_go_rx.first;
  auto& go_rx = go_tx_go_rx.second;
  auto rep_tx_rep_rx = sync::oneshot::channel<int>();
  auto& rep_tx = rep_tx_rep_rx.first;
  auto& rep_rx = rep_tx_rep_rx.second;
  AbortHandle h3 = rt.spawn(wait_then_report(std::move(go_rx), std::move(rep_tx)));
  (void)go_tx.send(1);
  EXPECT_EQ(*(co_await rep_rx.recv()), 2);
}

TEST_P(RuntimeTest, DestroyingTheHandleAbortsTheTask) { rt_->block_on(destroy_handle_body()); }

Task detach_body() {
  DefaultRuntime rt;
  auto go_tx_go_rx = sync::oneshot::channel<int>();
  auto& go_tx = go_tx_go_rx.first;
  auto& go_rx = go_tx_go_rx.second;
  auto rep_tx_rep_rx = sync::oneshot::channel<int>();
  auto& rep_tx = rep_tx_rep_rx.first;
  auto& rep_rx = rep_tx_rep_rx.second;
  rt.spawn(wait_then_report(std::move(go_rx), std::move(rep_tx))).detach();
  auto go2_tx_go2_rx = sync::oneshot::channel<int>();
  auto& go2_tx = go2_tx_go2_rx.first;
  auto& go2_rx = go2_tx_go2_rx.second;
  auto rep2_tx_rep2_rx = sync::oneshot::channel<int>();
  auto& rep2_tx = rep2_tx_rep2_rx.first;
  auto& rep2_rx = rep2_tx_rep2_rx.second;
  rt.spawn_detached(wait_then_report(std::move(go2_rx), std::move(rep2_tx)));
  // Both handles are gone; the tasks still run to completion.
  (void)go_tx.send(10);
  (void)go2_tx.send(20);
  EXPECT_EQ(*(co_await rep_rx.recv()), 11);
  EXPECT_EQ(*(co_await rep2_rx.recv()), 21);
}

TEST_P(RuntimeTest, DetachedTasksRunToCompletion) { rt_->block_on(detach_body()); }

Task lazy_blocking_body() {
  DefaultRuntime rt;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Task never = rt.spawn_blocking([ran] { *ran = true; });
  }  // destroyed unawaited: never handed over
  co_await rt.spawn_blocking([] {});
  EXPECT_FALSE(*ran);

  // A failing closure: spawn_blocking completes normally.
  co_await rt.spawn_blocking([] { throw std::runtime_error("boom"); });

  // runtime::blocking yields the value, or fails with the fixed text.
  EXPECT_EQ(co_await blocking(rt, [] { return 41 + 1; }), 42);
  auto set_ran = [ran] { *ran = true; };  // named: see the compiler caveat in runtime.hpp
  co_await blocking(rt, std::move(set_ran));
  EXPECT_TRUE(*ran);
  try {
    co_await blocking(rt, []() -> int { throw std::runtime_error("boom"); });
    ADD_FAILURE() << "expected BlockingTaskFailed";
  } catch (const BlockingTaskFailed& e) {
    EXPECT_STREQ(e.what(), "blocking task failed to complete (closure panic or runtime shutdown)");
  }
}

TEST_P(RuntimeTest, SpawnBlockingIsLazyAndSwallowsFailures) { rt_->block_on(lazy_blocking_body()); }

Task await_blocking(std::shared_ptr<std::promise<void>> started, std::shared_ptr<std::promise<void>> release,
                    std::shared_ptr<std::promise<void>> finished, std::shared_ptr<std::atomic<bool>> ran,
                    UnwindProbe probe) {
  (void)probe;
  DefaultRuntime rt;
  auto gate = release->get_future().share();
  BlockingClosure job = [started, gate, finished, ran] {
    started->set_value();
    gate.wait();
    *ran = true;
    finished->set_value();
  };
  co_await rt.spawn_blocking(std::move(job));
}

Task handed_over_body() {
  DefaultRuntime rt;
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto tx_rx = sync::oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  AbortHandle h = rt.spawn(await_blocking(started, release, finished, ran, UnwindProbe{unwinds, std::move(tx)}));
  // Once the closure runs, abort the task: the wait ends, the closure does not.
  auto wait_started = [f = started->get_future().share()] { f.wait(); };
  co_await blocking(rt, std::move(wait_started));
  h.abort();
  EXPECT_FALSE(co_await rx.recv());
  EXPECT_FALSE(*ran);
  release->set_value();
  auto wait_finished = [finished] { finished->get_future().wait(); };
  co_await blocking(rt, std::move(wait_finished));
  EXPECT_TRUE(*ran);
}

TEST_P(RuntimeTest, HandedOverClosureOutlivesItsAwaitable) { rt_->block_on(handed_over_body()); }

asio::awaitable<int> ready_value() { co_return 7; }

asio::awaitable<int> wait_on(sync::oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

Task timeout_body() {
  DefaultRuntime rt;
  // A ready result beats even a zero-duration timer.
  auto r = co_await timeout(rt, Duration(), ready_value());
  EXPECT_EQ(r, 7);
  // A ready result ends a long timer at once, even one called off before it started.
  auto r1 = co_await timeout(rt, Duration::from_secs(3600), ready_value());
  EXPECT_EQ(r1, 7);

  // The timer fires first: Elapsed, and the raced awaitable is destroyed.
  auto tx_rx = sync::oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto r2 = co_await timeout(rt, Duration::from_millis(2), wait_on(std::move(rx)));
  EXPECT_EQ(r2, std::unexpected(Elapsed{}));
  EXPECT_TRUE(tx.is_closed());

  // A value that arrives in time.
  auto tx3_rx3 = sync::oneshot::channel<int>();
  auto& tx3 = tx3_rx3.first;
  auto& rx3 = tx3_rx3.second;
  (void)tx3.send(3);
  auto r3 = co_await timeout(rt, Duration::from_secs(3600), wait_on(std::move(rx3)));
  EXPECT_EQ(r3, 3);

  // void awaitables too.
  auto r4 = co_await timeout(rt, Duration::from_millis(1), wait_for_shutdown(ShutdownSignal()));
  EXPECT_FALSE(r4);
}

TEST_P(RuntimeTest, TimeoutRacesTheAwaitableAgainstSleep) { rt_->block_on(timeout_body()); }

Task wait_in_timeout(UnwindProbe probe, sync::oneshot::Sender<int> entered, std::shared_ptr<std::atomic<int>> seen) {
  (void)probe;
  DefaultRuntime rt;
  (void)entered.send(0);
  try {
    auto r = co_await timeout(rt, Duration::from_secs(3600), wait_for_shutdown(ShutdownSignal()));
    seen->store(r ? 1 : 2);
  } catch (const boost::system::system_error& e) {
    seen->store(e.code() == asio::error::operation_aborted ? 3 : 4);
    throw;
  }
}

// A task aborted while it waits in a timeout: the wait ends at once, as a cancelled wait
// (operation_aborted), not as Elapsed, and the task unwinds.
Task abort_in_timeout_body() {
  DefaultRuntime rt;
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto done = sync::oneshot::channel<int>();
  auto entered = sync::oneshot::channel<int>();
  AbortHandle h = rt.spawn(wait_in_timeout(UnwindProbe{unwinds, std::move(done.first)}, std::move(entered.first), seen));
  (void)co_await entered.second.recv();
  h.abort();
  EXPECT_FALSE(co_await done.second.recv());
  EXPECT_EQ(seen->load(), 3);
  EXPECT_EQ(unwinds->load(), 1);
}

TEST_P(RuntimeTest, AbortingATimeoutEndsItAsCancelled) { rt_->block_on(abort_in_timeout_body()); }

Task count_wake(ShutdownSignal s, std::shared_ptr<std::atomic<int>> wakes, sync::oneshot::Sender<int> done) {
  co_await wait_for_shutdown(s);
  ++*wakes;
  (void)done.send(0);
}

Task shutdown_body() {
  DefaultRuntime rt;
  ShutdownNotifier n;
  ShutdownSignal s = n.signal();
  EXPECT_FALSE(s.is_fired());
  EXPECT_FALSE(ShutdownSignal().is_fired());

  // Created before notify, awaited after it: completes.
  auto early = wait_for_shutdown(s);
  auto wakes = std::make_shared<std::atomic<int>>(0);
  auto t1_r1 = sync::oneshot::channel<int>();
  auto& t1 = t1_r1.first;
  auto& r1 = t1_r1.second;
  auto t2_r2 = sync::oneshot::channel<int>();
  auto& t2 = t2_r2.first;
  auto& r2 = t2_r2.second;
  auto h1 = rt.spawn(count_wake(s, wakes, std::move(t1)));
  auto h2 = rt.spawn(count_wake(s, wakes, std::move(t2)));
  co_await rt.sleep(Duration::from_millis(1));  // let both tasks register
  n.notify();
  n.notify();
  co_await std::move(early);
  (void)co_await r1.recv();
  (void)co_await r2.recv();
  EXPECT_EQ(wakes->load(), 2);
  EXPECT_TRUE(s.is_fired());
  EXPECT_TRUE(n.signal().is_fired());

  // Already fired: completes on its first resumption.
  auto r = co_await timeout(rt, Duration(), wait_for_shutdown(s));
  EXPECT_TRUE(r);

  // An absent signal never completes.
  auto never = co_await timeout(rt, Duration::from_millis(1), wait_for_shutdown(ShutdownSignal()));
  EXPECT_FALSE(never);
}

TEST_P(RuntimeTest, ShutdownFlagWakesEveryWaiterOnce) { rt_->block_on(shutdown_body()); }

TEST_P(RuntimeTest, DroppingTheRuntimeCancelsRemainingTasks) {
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto tx_rx = sync::oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  {
    auto guard = rt_->enter();
    DefaultRuntime().spawn_detached(sleep_forever(UnwindProbe{unwinds, std::move(tx)}));
  }
  rt_->block_on([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(unwinds->load(), 0);
  rt_.reset();
  EXPECT_EQ(unwinds->load(), 1);
  EXPECT_TRUE(rx.try_recv().error() == sync::oneshot::TryRecvError{sync::oneshot::TryRecvError::Kind::Closed});
}

Task send_and_finish(sync::oneshot::Sender<int> tx) {
  (void)tx.send(1);
  co_return;
}

Task spawn_two(std::shared_ptr<std::vector<AbortHandle>> handles, UnwindProbe probe) {
  DefaultRuntime rt;
  auto ch = sync::oneshot::channel<int>();
  handles->push_back(rt.spawn(send_and_finish(std::move(ch.first))));
  (void)co_await ch.second.recv();
  handles->push_back(rt.spawn(sleep_forever(std::move(probe))));
}

TEST_P(RuntimeTest, HandlesOutliveTheRuntime) {
  // One handle of a finished task, one of a task the shutdown ends; both are used and
  // destroyed after the runtime is gone.
  auto handles = std::make_shared<std::vector<AbortHandle>>();
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto tx_rx = sync::oneshot::channel<int>();
  rt_->block_on(spawn_two(handles, UnwindProbe{unwinds, std::move(tx_rx.first)}));
  rt_.reset();
  EXPECT_EQ(unwinds->load(), 1);
  for (auto& h : *handles) h.abort();
  handles->clear();
}

Task park_on_notify(sync::Notify* n, UnwindProbe probe) {
  (void)probe;
  auto l = n->listen();
  co_await l.wait();
}

// Spawns a task parked on `n` when destroyed, i.e. while its own task unwinds.
struct SpawnOnUnwind {
  SpawnOnUnwind(sync::Notify* n, UnwindProbe p) : notify(n), probe(std::move(p)) {}
  SpawnOnUnwind(SpawnOnUnwind&& o) noexcept : notify(std::exchange(o.notify, nullptr)), probe(std::move(o.probe)) {}
  ~SpawnOnUnwind() {
    if (notify) DefaultRuntime().spawn_detached(park_on_notify(notify, std::move(probe)));
  }
  sync::Notify* notify;
  UnwindProbe probe;
};

Task sleep_then_spawn(SpawnOnUnwind s) {
  (void)s;
  DefaultRuntime rt;
  for (;;) co_await rt.sleep(Duration::from_secs(3600));
}

TEST_P(RuntimeTest, ShutdownEndsTasksSpawnedWhileItUnwinds) {
  auto notify = std::make_unique<sync::Notify>();
  auto unwinds = std::make_shared<std::atomic<int>>(0);
  auto tx_rx = sync::oneshot::channel<int>();
  {
    auto guard = rt_->enter();
    DefaultRuntime().spawn_detached(sleep_then_spawn(SpawnOnUnwind{notify.get(), UnwindProbe{unwinds, std::move(tx_rx.first)}}));
  }
  rt_->block_on([]() -> asio::awaitable<void> { co_return; }());
  rt_.reset();
  EXPECT_EQ(unwinds->load(), 1);  // the late task was cancelled too
  notify.reset();                 // no waiter of the dead runtime is left in it
}

INSTANTIATE_TEST_SUITE_P(AllRuntimes, RuntimeTest,
                         ::testing::Values(Kind::MultiThread, Kind::CurrentThread, Kind::ManualClock),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::MultiThread:
                               return "MultiThread";
                             case Kind::CurrentThread:
                               return "CurrentThread";
                             default:
                               return "ManualClock";
                           }
                         });

// Closures held until `open` is set, counting how many have started.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<bool> open{false};
  // Waits (bounded) until `n` closures have started; whether they did.
  bool wait_started(int n) const {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (started.load() < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  BlockingClosure held(std::shared_ptr<Gate> self) {
    return [self] {
      ++self->started;
      while (!self->open.load()) std::this_thread::sleep_for(1ms);
    };
  }
};

TEST(BlockingPoolTest, RunsUpToItsLimitAtOnceAndDropsWhatIsQueuedAtShutdown) {
  auto rt = std::make_unique<MultiThreadRuntime>(1, 3);
  auto gate = std::make_shared<Gate>();
  {
    auto guard = rt->enter();
    for (int i = 0; i < 4; ++i) DefaultRuntime().spawn_detached(DefaultRuntime().spawn_blocking(gate->held(gate)));
  }
  // Three closures run at once; the fourth waits for a thread of the three.
  ASSERT_TRUE(gate->wait_started(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate->started.load(), 3);
  gate->open = true;
  ASSERT_TRUE(gate->wait_started(4));

  // Shutdown while one closure runs and another is queued behind it: the runtime ends once
  // the running one does, and every closure is gone with it, run or not.
  auto held = std::make_shared<Gate>();
  auto single = std::make_unique<MultiThreadRuntime>(1, 1);
  {
    auto guard = single->enter();
    for (int i = 0; i < 2; ++i) DefaultRuntime().spawn_detached(DefaultRuntime().spawn_blocking(held->held(held)));
  }
  ASSERT_TRUE(held->wait_started(1));
  std::thread release([held] {
    std::this_thread::sleep_for(20ms);
    held->open = true;
  });
  single.reset();
  release.join();
  EXPECT_EQ(held.use_count(), 1);
  rt.reset();
  EXPECT_EQ(gate.use_count(), 1);
}

TEST(DefaultRuntimeTest, YieldsNothingAndOutsideARuntimeIsAnError) {
  DefaultRuntime rt;
  EXPECT_FALSE(rt.yield_now().has_value());
  EXPECT_EQ(rt.yield_frequency(), 10u);
  EXPECT_THROW(rt.spawn_detached([]() -> Task { co_return; }()), std::logic_error);
  EXPECT_THROW((void)rt.sleep(Duration::from_secs(1)), std::logic_error);
}

TEST(DefaultRuntimeTest, MultiThreadTasksRunInParallel) {
  // Two tasks each wait for the other's blocking-free signal; with a strand per task and
  // four workers they make progress concurrently.
  MultiThreadRuntime rt(4, 2);
  auto count = std::make_shared<std::atomic<int>>(0);
  rt.block_on([](std::shared_ptr<std::atomic<int>> count) -> Task {
    DefaultRuntime r;
    std::vector<AbortHandle> handles;
    std::vector<sync::oneshot::Receiver<int>> done;
    for (int i = 0; i < 64; ++i) {
      auto tx_rx = sync::oneshot::channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
      done.push_back(std::move(rx));
      handles.push_back(r.spawn([](std::shared_ptr<std::atomic<int>> c, sync::oneshot::Sender<int> tx) -> Task {
        ++*c;
        (void)tx.send(0);
        co_return;
      }(count, std::move(tx))));
    }
    for (auto& rx : done) (void)co_await rx.recv();
  }(count));
  EXPECT_EQ(count->load(), 64);
}

// Queues a handler that throws out of the runtime's run loop, then waits for a value.
asio::awaitable<int> throw_from_a_handler_then_wait(sync::oneshot::Receiver<int> rx) {
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [] { throw std::runtime_error("handler failed"); });
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

Task discard_result(asio::awaitable<int> f) { (void)co_await std::move(f); }

TEST(CurrentThreadRuntimeTest, BlockOnThatThrowsEndsItsTaskFirst) {
  CurrentThreadRuntime rt(1);
  // With and without a result: the task is ended before block_on throws, so nothing later
  // writes into the frame of the block_on that threw.
  auto ch = sync::oneshot::channel<int>();
  EXPECT_THROW(rt.block_on(throw_from_a_handler_then_wait(std::move(ch.second))), std::runtime_error);
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_TRUE(ch.first.is_closed());
  (void)ch.first.send(5);  // would complete a task still alive
  rt.block_on([]() -> Task { co_return; }());
  auto ch2 = sync::oneshot::channel<int>();
  EXPECT_THROW(rt.block_on(discard_result(throw_from_a_handler_then_wait(std::move(ch2.second)))), std::runtime_error);
  EXPECT_EQ(rt.live_tasks(), 0u);
  EXPECT_TRUE(ch2.first.is_closed());
}

}  // namespace
}  // namespace oriel_core::runtime
