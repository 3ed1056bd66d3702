// The async toolkit: ordering, cancellation and stress on the multi-thread runtime.
// Note: lambdas are never built inside a co_await expression (see runtime.hpp).

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "oriel_core/runtime.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/detail/park.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/sync/oneshot.hpp"
#include "oriel_core/sync/rw_lock.hpp"
#include "oriel_core/sync/semaphore.hpp"

namespace oriel_core::sync {
namespace {

namespace asio = boost::asio;
using runtime::AbortHandle;
using runtime::Task;
using runtime_impl::DefaultRuntime;

// Lets every other ready task run once.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// ---- Parking ----

// Waiters parked by one strand's coroutines, completed from elsewhere.
struct ParkedWaiters {
  using Parked = detail::Handler<std::unique_ptr<int>>;
  std::mutex m;
  std::vector<Parked> parked;
  std::atomic<int> resumed{0};
  std::atomic<int> aborted{0};
  std::atomic<int> off_strand{0};
  std::atomic<int> wrong_value{0};
  std::atomic<int> frames_gone{0};
};

asio::awaitable<void> park_once(std::shared_ptr<ParkedWaiters> w, asio::strand<asio::io_context::executor_type> strand) {
  struct Gone {
    ParkedWaiters* w;
    ~Gone() { w->frames_gone.fetch_add(1); }
  } gone{w.get()};
  auto init = [w](ParkedWaiters::Parked h, asio::cancellation_slot) {
    std::lock_guard lk(w->m);
    w->parked.push_back(std::move(h));
  };
  try {
    std::unique_ptr<int> v = co_await detail::park<std::unique_ptr<int>>(std::move(init));
    if (!v || *v < 0) w->wrong_value.fetch_add(1);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) w->aborted.fetch_add(1);
  }
  if (!strand.running_in_this_thread()) w->off_strand.fetch_add(1);
  w->resumed.fetch_add(1);
}

// A parked waiter resumes once, on its own strand, with the value (or the abort) it was
// completed with, whichever thread completes it; a completion still queued when its
// context goes is dropped with the waiter's frame, never run.
TEST(ParkTest, CompletionsRunOnTheWaitersOwnStrandWithTheirValues) {
  constexpr int kWaiters = 400;
  auto w = std::make_shared<ParkedWaiters>();
  {
    asio::io_context io(2);
    auto strand = asio::make_strand(io);
    for (int i = 0; i < kWaiters; ++i) asio::co_spawn(strand, park_once(w, strand), asio::detached);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
    // Two completing threads take the waiters as they park: every fifth is aborted.
    std::atomic<int> taken{0};
    auto complete_some = [&] {
      for (;;) {
        std::optional<ParkedWaiters::Parked> h;
        {
          std::lock_guard lk(w->m);
          if (!w->parked.empty()) {
            h.emplace(std::move(w->parked.back()));
            w->parked.pop_back();
          }
        }
        if (!h) {
          if (taken.load() >= kWaiters) return;
          std::this_thread::yield();
          continue;
        }
        const int n = taken.fetch_add(1);
        if (n % 5 == 0) {
          detail::abort(std::move(*h));
        } else {
          detail::complete(std::move(*h), {}, std::make_unique<int>(n));
        }
      }
    };
    std::thread a(complete_some), b(complete_some);
    a.join();
    b.join();
    while (w->resumed.load() < kWaiters) std::this_thread::yield();
    guard.reset();
    for (auto& r : runners) r.join();
  }
  EXPECT_EQ(w->resumed.load(), kWaiters);
  EXPECT_EQ(w->aborted.load(), kWaiters / 5);
  EXPECT_EQ(w->off_strand.load(), 0);
  EXPECT_EQ(w->wrong_value.load(), 0);
  EXPECT_EQ(w->frames_gone.load(), kWaiters);

  // Completed but never run: the context ends first.
  auto late = std::make_shared<ParkedWaiters>();
  {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, park_once(late, strand), asio::detached);
    io.poll();
    ASSERT_EQ(late->parked.size(), 1u);
    detail::complete(std::move(late->parked.back()), {}, std::make_unique<int>(1));
    late->parked.clear();
  }
  EXPECT_EQ(late->resumed.load(), 0);
  EXPECT_EQ(late->frames_gone.load(), 1);
}

// ---- Mutex ----

Task lock_and_record(Mutex* m, std::shared_ptr<std::vector<int>> order, int id) {
  auto g = co_await m->lock();
  order->push_back(id);
}

TEST(MutexTest, HandsTheLockToWaitersInArrivalOrderAndSkipsCancelledOnes) {
  runtime::CurrentThreadRuntime rt(1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    Mutex m;
    auto order = std::make_shared<std::vector<int>>();
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    EXPECT_TRUE(m.is_locked());
    std::vector<AbortHandle> hs;
    for (int i = 0; i < 4; ++i) hs.push_back(r.spawn(lock_and_record(&m, order, i)));
    co_await yield();  // all four queued
    hs[1].abort();     // cancelled while queued
    co_await yield();
    Mutex::Guard moved = std::move(*g);  // guards move
    moved.unlock();  // handed straight to waiter 0
    hs[0].abort();   // arrives after the grant: 0 still runs its section and passes the lock on
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_EQ(*order, (std::vector<int>{0, 2, 3}));
    EXPECT_FALSE(m.is_locked());
  }());
}

Task grant_then_abort(Mutex* m, std::shared_ptr<int> got) {
  auto g = co_await m->lock();
  ++*got;
}

TEST(MutexTest, AGrantToAWaiterThatNeverResumesIsPassedOn) {
  // The grant is posted to an executor that is destroyed before running it: the destroyed
  // wake-up releases the lock instead of leaking it.
  auto m = std::make_shared<Mutex>();
  auto got = std::make_shared<int>(0);
  auto g = m->try_lock();
  {
    asio::io_context io;
    asio::co_spawn(io, grant_then_abort(m.get(), got), asio::detached);
    io.poll();     // the waiter queues
    g->unlock();   // grant posted to `io`, never run
  }
  EXPECT_EQ(*got, 0);
  EXPECT_FALSE(m->is_locked());
  EXPECT_TRUE(Mutex::try_lock_owned(m).has_value());
}

// The free lock is taken when lock() is called, so a lock awaitable dropped without being
// awaited must let it go, and an awaited one hands over a guard that holds it.
TEST(MutexTest, AFreeLockTakenByLockIsHeldByItsAwaitableThenByTheGuard) {
  struct Case {
    const char* name;
    bool owned;
    bool await_it;
  };
  const Case cases[] = {
      {"dropped unawaited", false, false},
      {"awaited", false, true},
      {"owned, dropped unawaited", true, false},
      {"owned, awaited", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::CurrentThreadRuntime rt(1);
    auto m = std::make_shared<Mutex>();
    rt.block_on([](std::shared_ptr<Mutex> m, Case c) -> Task {
      {
        auto a = c.owned ? Mutex::lock_owned(m) : m->lock();
        if (c.await_it) {
          Mutex::Guard g = co_await std::move(a);
          EXPECT_TRUE(g.owns_lock());
          EXPECT_TRUE(m->is_locked());
          EXPECT_FALSE(m->try_lock().has_value());
        }
      }
      EXPECT_FALSE(m->is_locked());
      auto again = co_await m->lock();
      EXPECT_TRUE(again.owns_lock());
    }(m, c));
    EXPECT_FALSE(m->is_locked());
    EXPECT_EQ(m.use_count(), 1);
  }
}

struct MutexStress {
  Mutex m;
  int inside = 0;  // guarded by m
  long total = 0;  // guarded by m
  std::atomic<int> overlaps{0};
  std::atomic<long> timeouts{0};
};

Task mutex_worker(std::shared_ptr<MutexStress> s, int iterations) {
  DefaultRuntime rt;
  for (int i = 0; i < iterations; ++i) {
    if (i % 7 == 3) {
      // Some waits are cancelled by a near-zero timeout: no grant may be lost.
      auto r = co_await runtime::timeout(rt, Duration::from_nanos(1), s->m.lock());
      if (!r) {
        ++s->timeouts;
        continue;
      }
      if (++s->inside != 1) ++s->overlaps;
      co_await yield();
      ++s->total;
      --s->inside;
      continue;
    }
    std::optional<Mutex::Guard> g = s->m.try_lock();
    if (!g) g.emplace(co_await s->m.lock());
    if (++s->inside != 1) ++s->overlaps;
    co_await yield();
    ++s->total;
    --s->inside;
  }
}

Task run_workers(std::vector<Task> workers) {
  DefaultRuntime rt;
  JoinSet<void> set(std::make_shared<DefaultRuntime>());
  for (auto& w : workers) set.spawn(std::move(w));
  while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
}

TEST(MutexTest, StressOnTheMultiThreadRuntime) {
  runtime::MultiThreadRuntime rt(4, 2);
  auto s = std::make_shared<MutexStress>();
  std::vector<Task> workers;
  constexpr int kTasks = 16, kIter = 300;
  for (int i = 0; i < kTasks; ++i) workers.push_back(mutex_worker(s, kIter));
  rt.block_on(run_workers(std::move(workers)));
  EXPECT_EQ(s->overlaps.load(), 0);
  EXPECT_EQ(s->total + s->timeouts.load(), long{kTasks} * kIter);
  EXPECT_FALSE(s->m.is_locked());
}

// ---- RwLock ----

Task read_and_hold(RwLock* l, std::shared_ptr<std::vector<std::string>> log, std::string name,
                   oneshot::Receiver<int> release) {
  auto g = co_await l->read();
  log->push_back(name + "+");
  (void)co_await release.recv();
  log->push_back(name + "-");
}

Task write_once(RwLock* l, std::shared_ptr<std::vector<std::string>> log, std::string name) {
  auto g = co_await l->write();
  log->push_back(name);
}

TEST(RwLockTest, WaitingWriterHoldsBackLaterReadersUntilCancelled) {
  runtime::CurrentThreadRuntime rt(1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    RwLock l;
    auto log = std::make_shared<std::vector<std::string>>();
    auto r1 = l.try_read();
    auto r2 = l.try_read();  // readers share
    EXPECT_TRUE(r1 && r2);
    EXPECT_FALSE(l.try_write());
    AbortHandle w = r.spawn(write_once(&l, log, "W"));
    co_await yield();
    EXPECT_FALSE(l.try_read());  // the queued writer comes first
    auto rel = oneshot::channel<int>();
    AbortHandle late = r.spawn(read_and_hold(&l, log, "R3", std::move(rel.second)));
    co_await yield();
    EXPECT_TRUE(log->empty());
    w.abort();  // cancelling the writer admits the reader behind it
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_EQ(*log, (std::vector<std::string>{"R3+"}));
    (void)rel.first.send(0);
    r1->unlock();
    r2->unlock();
    for (int i = 0; i < 4; ++i) co_await yield();
    AbortHandle w2 = r.spawn(write_once(&l, log, "W2"));
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_EQ(*log, (std::vector<std::string>{"R3+", "R3-", "W2"}));
    EXPECT_TRUE(l.try_write().has_value());
  }());
}

struct RwStress {
  RwLock l;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long value = 0;  // written under the write lock
};

Task rw_worker(std::shared_ptr<RwStress> s, int id, int iterations) {
  for (int i = 0; i < iterations; ++i) {
    if ((i + id) % 4 == 0) {
      auto g = co_await s->l.write();
      if (++s->writers != 1 || s->readers.load() != 0) ++s->violations;
      ++s->value;
      co_await yield();
      --s->writers;
    } else {
      auto g = co_await s->l.read();
      ++s->readers;
      if (s->writers.load() != 0) ++s->violations;
      co_await yield();
      --s->readers;
    }
  }
}

TEST(RwLockTest, StressOnTheMultiThreadRuntime) {
  runtime::MultiThreadRuntime rt(4, 2);
  auto s = std::make_shared<RwStress>();
  std::vector<Task> workers;
  for (int i = 0; i < 12; ++i) workers.push_back(rw_worker(s, i, 200));
  rt.block_on(run_workers(std::move(workers)));
  EXPECT_EQ(s->violations.load(), 0);
  EXPECT_EQ(s->value, 12 * 200 / 4);
}

// ---- Semaphore ----

Task acquire_and_record(Semaphore* sem, std::size_t n, std::shared_ptr<std::vector<int>> order, int id) {
  auto p = co_await sem->acquire(n);
  order->push_back(id);
  p.forget();
}

TEST(SemaphoreTest, LargeRequestAtTheHeadHoldsBackSmallerOnesUntilCancelled) {
  runtime::CurrentThreadRuntime rt(1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    Semaphore sem(2);
    auto order = std::make_shared<std::vector<int>>();
    auto held = sem.try_acquire(2);
    EXPECT_TRUE(held.has_value());
    AbortHandle big = r.spawn(acquire_and_record(&sem, 3, order, 1));
    AbortHandle small = r.spawn(acquire_and_record(&sem, 1, order, 2));
    co_await yield();
    held->release();  // 2 free: not enough for the head (3), and the small one waits behind it
    co_await yield();
    EXPECT_TRUE(order->empty());
    EXPECT_EQ(sem.available_permits(), 2u);
    big.abort();
    for (int i = 0; i < 4; ++i) co_await yield();
    EXPECT_EQ(*order, (std::vector<int>{2}));
    EXPECT_EQ(sem.available_permits(), 1u);  // the small one forgot its permit
    sem.add_permits(2);
    EXPECT_EQ(sem.available_permits(), 3u);
  }());
}

Task release_elsewhere(Semaphore::Permit p, oneshot::Receiver<int> go) {
  (void)co_await go.recv();
  p.release();
}

TEST(SemaphoreTest, OwnedPermitMovesToAnotherTaskAndOutlivesItsHandle) {
  runtime::MultiThreadRuntime rt(2, 1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    auto sem = std::make_shared<Semaphore>(1);
    auto p = co_await Semaphore::acquire_owned(sem);
    std::weak_ptr<Semaphore> weak = sem;
    auto go = oneshot::channel<int>();
    r.spawn_detached(release_elsewhere(std::move(p), std::move(go.second)));
    EXPECT_FALSE(sem->try_acquire());
    sem.reset();  // the permit keeps the semaphore alive
    EXPECT_FALSE(weak.expired());
    auto sem2 = weak.lock();
    (void)go.first.send(0);
    auto again = co_await Semaphore::acquire_owned(sem2);
    EXPECT_EQ(again.count(), 1u);
  }());
}

Task acquire_one(Semaphore* sem, std::shared_ptr<int> got) {
  auto p = co_await sem->acquire();
  ++*got;
}

TEST(SemaphoreTest, PermitsGrantedToAWaiterThatNeverResumesReturn) {
  Semaphore sem(1);
  auto got = std::make_shared<int>(0);
  auto held = sem.try_acquire();
  {
    asio::io_context io;
    asio::co_spawn(io, acquire_one(&sem, got), asio::detached);
    io.poll();        // queued
    held->release();  // permit granted to the waiter, posted to `io`, never run
  }
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(sem.available_permits(), 1u);
}

struct SemStress {
  explicit SemStress(std::size_t n) : sem(n) {}
  Semaphore sem;
  std::atomic<int> in_use{0};
  std::atomic<int> peak{0};
};

Task sem_worker(std::shared_ptr<SemStress> s, int iterations) {
  DefaultRuntime rt;
  for (int i = 0; i < iterations; ++i) {
    auto r = co_await runtime::timeout(rt, Duration::from_micros(i % 3 == 0 ? 1 : 50), s->sem.acquire(2));
    if (!r) continue;
    int now = s->in_use += 2;
    int peak = s->peak.load();
    while (now > peak && !s->peak.compare_exchange_weak(peak, now)) {
    }
    co_await yield();
    s->in_use -= 2;
  }
}

TEST(SemaphoreTest, StressNeverExceedsThePermits) {
  runtime::MultiThreadRuntime rt(4, 2);
  auto s = std::make_shared<SemStress>(5);
  std::vector<Task> workers;
  for (int i = 0; i < 12; ++i) workers.push_back(sem_worker(s, 200));
  rt.block_on(run_workers(std::move(workers)));
  EXPECT_LE(s->peak.load(), 4);  // pairs out of five
  EXPECT_EQ(s->sem.available_permits(), 5u);
}

// ---- Notify ----

Task notified_after(Notify* n, std::shared_ptr<int> woke) {
  auto l = n->listen();
  co_await l.wait();
  ++*woke;
}

TEST(NotifyTest, RegistrationDecidesWhoIsWoken) {
  runtime::CurrentThreadRuntime rt(1);
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    Notify n;
    // notify_waiters before anyone listens stores nothing.
    n.notify_waiters();
    auto late = n.listen();
    EXPECT_FALSE(late.is_notified());
    // Listening before the notify is enough; the wait may come later.
    n.notify_waiters();
    EXPECT_TRUE(late.is_notified());
    co_await late.wait();

    // notify_one with nobody registered stores one permit (not two).
    n.notify_one();
    n.notify_one();
    auto a = n.listen();
    auto b = n.listen();
    EXPECT_TRUE(a.is_notified());
    EXPECT_FALSE(b.is_notified());

    // A listener woken by notify_one and dropped unobserved passes the wake on.
    auto c = n.listen();
    n.notify_one();  // goes to b (oldest registered)
    EXPECT_TRUE(b.is_notified());
    { auto dropped = std::move(b); }
    EXPECT_TRUE(c.is_notified());

    // A cancelled wait leaves the listener registered.
    auto woke = std::make_shared<int>(0);
    AbortHandle h1 = r.spawn(notified_after(&n, woke));
    AbortHandle h2 = r.spawn(notified_after(&n, woke));
    co_await yield();
    n.notify_waiters();
    n.notify_waiters();  // each waiter is woken once
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_EQ(*woke, 2);
  }());
}

struct FlagStress {
  Notify n;
  std::atomic<int> value{0};
};

Task wait_for_value(std::shared_ptr<FlagStress> s, int target) {
  for (;;) {
    auto l = s->n.listen();  // listen, then check, then wait
    if (s->value.load() >= target) break;
    co_await l.wait();
  }
}

Task bump_values(std::shared_ptr<FlagStress> s, int upto) {
  for (int i = 1; i <= upto; ++i) {
    s->value.store(i);
    s->n.notify_waiters();
    if (i % 16 == 0) co_await yield();
  }
}

TEST(NotifyTest, StressListenBeforeCheckLosesNoWakeUp) {
  runtime::MultiThreadRuntime rt(4, 1);
  auto s = std::make_shared<FlagStress>();
  std::vector<Task> workers;
  for (int i = 0; i < 16; ++i) workers.push_back(wait_for_value(s, 500 + i * 10));
  workers.push_back(bump_values(s, 700));
  rt.block_on(run_workers(std::move(workers)));  // finishes only if every waiter saw its value
  EXPECT_EQ(s->value.load(), 700);
}

// ---- Oneshot ----

Task echo(oneshot::Sender<int> tx, int v) {
  (void)tx.send(v);
  co_return;
}

asio::awaitable<int> recv_value(oneshot::Receiver<int>* rx) {
  auto v = co_await rx->recv();
  co_return v ? *v : -1;
}

TEST(OneshotTest, ReportsTheOtherSideGoneAndKeepsValuesAcrossCancelledReceives) {
  runtime::ManualClockRuntime rt;
  rt.block_on([]() -> Task {
    DefaultRuntime r;
    {
      auto ch = oneshot::channel<std::string>();
      EXPECT_FALSE(ch.first.is_closed());
      { auto gone = std::move(ch.second); }
      EXPECT_TRUE(ch.first.is_closed());
      auto back = ch.first.send("x");
      EXPECT_EQ(back.error(), "x");
    }
    {
      auto ch = oneshot::channel<int>();
      { auto gone = std::move(ch.first); }
      auto got = co_await ch.second.recv();
      EXPECT_EQ(got.error(), oneshot::RecvError{});
    }
    {
      auto ch = oneshot::channel<int>();
      // A receive cancelled by a timeout loses nothing.
      auto t = co_await runtime::timeout(r, Duration::from_secs(1), recv_value(&ch.second));
      EXPECT_FALSE(t);
      EXPECT_EQ(ch.second.try_recv().error().kind, oneshot::TryRecvError::Kind::Empty);
      EXPECT_TRUE(ch.first.send(9).has_value());
      EXPECT_EQ(co_await recv_value(&ch.second), 9);
      EXPECT_EQ(ch.second.try_recv().error().kind, oneshot::TryRecvError::Kind::Closed);
    }
  }());
}

Task ping_pong(int rounds, std::shared_ptr<std::atomic<int>> ok) {
  // Each round hands a oneshot to a fresh task, which may run on another worker.
  DefaultRuntime rt;
  for (int i = 0; i < rounds; ++i) {
    auto ch = oneshot::channel<int>();
    rt.spawn_detached(echo(std::move(ch.first), i));
    auto v = co_await ch.second.recv();
    if (v && *v == i) ++*ok;
  }
}

TEST(OneshotTest, StressAcrossWorkers) {
  runtime::MultiThreadRuntime rt(4, 1);
  auto ok = std::make_shared<std::atomic<int>>(0);
  std::vector<Task> workers;
  for (int i = 0; i < 8; ++i) workers.push_back(ping_pong(300, ok));
  rt.block_on(run_workers(std::move(workers)));
  EXPECT_EQ(ok->load(), 8 * 300);
}

// ---- JoinSet ----

asio::awaitable<int> value_after(Duration d, int v) {
  co_await DefaultRuntime().sleep(d);
  co_return v;
}

asio::awaitable<int> fail_after(Duration d) {
  co_await DefaultRuntime().sleep(d);
  throw std::runtime_error("task failed");
}

TEST(JoinSetTest, ResultsInCompletionOrderWithFailuresAndCancellation) {
  runtime::ManualClockRuntime rt;
  rt.block_on([]() -> Task {
    JoinSet<int> set(std::make_shared<DefaultRuntime>());
    EXPECT_FALSE((co_await set.join_next()).has_value());  // empty set
    set.spawn(value_after(Duration::from_secs(3), 3));
    set.spawn(value_after(Duration::from_secs(1), 1));
    set.spawn(fail_after(Duration::from_secs(2)));
    set.spawn(value_after(Duration::from_secs(9), 9));
    EXPECT_EQ(set.len(), 4u);
    auto r1 = co_await set.join_next();
    EXPECT_EQ(r1->value(), 1);
    auto r2 = co_await set.join_next();
    EXPECT_EQ(r2->error().kind, JoinError::Kind::Failed);
    auto r3 = co_await set.join_next();
    EXPECT_EQ(r3->value(), 3);
    set.abort_all();
    auto r4 = co_await set.join_next();
    EXPECT_TRUE(r4->error().is_cancelled());
    EXPECT_FALSE((co_await set.join_next()).has_value());
    EXPECT_TRUE(set.is_empty());
  }());
  EXPECT_EQ(rt.elapsed(), Duration::from_secs(3));  // the 9 s task never ran out its sleep
}

TEST(JoinSetTest, DestroyingTheSetAbortsItsTasks) {
  runtime::ManualClockRuntime rt;
  auto unwound = std::make_shared<int>(0);
  rt.block_on([](std::shared_ptr<int> unwound) -> Task {
    struct Probe {
      explicit Probe(std::shared_ptr<int> p) : n(std::move(p)) {}
      Probe(Probe&&) = default;
      std::shared_ptr<int> n;
      ~Probe() {
        if (n) ++*n;
      }
    };
    auto body = [](Probe p) -> asio::awaitable<void> {
      (void)p;
      co_await DefaultRuntime().sleep(Duration::from_secs(3600));
    };
    {
      JoinSet<void> set(std::make_shared<DefaultRuntime>());
      set.spawn(body(Probe{unwound}));
      set.spawn(body(Probe{unwound}));
      co_await yield();
    }
    co_await yield();
    co_await yield();
  }(unwound));
  EXPECT_EQ(*unwound, 2);
}

// A runtime that has ended: it destroys every task it is given without starting it.
struct EndedRuntime final : runtime::Runtime {
  AbortHandle spawn(Task) override { return {}; }
  Task sleep(Duration) override { throw std::logic_error("unused"); }
  Task spawn_blocking(runtime::BlockingClosure) override { throw std::logic_error("unused"); }
  std::optional<Task> yield_now() override { return std::nullopt; }
};

TEST(JoinSetTest, ASpawnThatFailsOrATaskNeverStartedEndsInAnErrorOrAResult) {
  runtime::ManualClockRuntime rt;
  // Outside every runtime DefaultRuntime::spawn throws: the caller sees it, the set stays
  // empty and join_next ends.
  JoinSet<int> failed(std::make_shared<DefaultRuntime>());
  EXPECT_THROW(failed.spawn(value_after(Duration::from_secs(1), 1)), std::logic_error);
  EXPECT_TRUE(failed.is_empty());
  EXPECT_FALSE(rt.block_on(failed.join_next()).has_value());
  // A task destroyed before it ever ran reports Kind::Cancelled.
  JoinSet<int> dropped(std::make_shared<EndedRuntime>());
  dropped.spawn(value_after(Duration::from_secs(1), 1));
  auto r = rt.block_on(dropped.join_next());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_TRUE(dropped.is_empty());
}

asio::awaitable<int> finish_soon(int v) {
  for (int i = 0; i < v % 5; ++i) co_await yield();
  co_return v;
}

asio::awaitable<int> never_finish() {
  co_await DefaultRuntime().sleep(Duration::from_secs(3600));
  co_return -1;
}

Task join_many(std::shared_ptr<std::atomic<long>> sum, std::shared_ptr<std::atomic<int>> cancelled) {
  JoinSet<int> set(std::make_shared<DefaultRuntime>());
  for (int i = 0; i < 400; ++i) set.spawn(i % 10 == 9 ? never_finish() : finish_soon(i));
  int taken = 0;
  int failed = 0;
  while (auto r = co_await set.join_next()) {
    if (r->has_value()) {
      *sum += **r;
    } else if (r->error().is_cancelled()) {
      ++*cancelled;
    } else {
      ++failed;
    }
    if (++taken == 200) set.abort_all();  // the rest, finished or not, still report
  }
  EXPECT_EQ(taken, 400);  // one result per task, none lost or doubled
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(set.is_empty());
}

TEST(JoinSetTest, StressOnTheMultiThreadRuntime) {
  runtime::MultiThreadRuntime rt(4, 1);
  auto sum = std::make_shared<std::atomic<long>>(0);
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  rt.block_on(join_many(sum, cancelled));
  // 40 tasks never finish on their own: each is cancelled; every other result is a value.
  EXPECT_GE(cancelled->load(), 40);
  long all = 0;
  for (int i = 0; i < 400; ++i) all += i % 10 == 9 ? 0 : i;
  EXPECT_LE(sum->load(), all);
}

}  // namespace
}  // namespace oriel_core::sync
