// Get-or-initialise under per-key initialisation locks: one initialiser per missing key,
// waiters take its value, cancellation hands the work on, and the lock map empties.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_test_support.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/join_set.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace cache_init_locks_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using oriel::portable_cache::InitLockCleanup;
using oriel::portable_cache::InitLocks;
using oriel::portable_cache::PortableCache;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;
using oriel_core::runtime_impl::DefaultRuntime;
using Lock = std::shared_ptr<oriel_core::sync::Mutex>;
using LockCache = PortableCache<std::string, Lock>;

struct Counters {
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
};

// Makes a new mutex after `delay` (virtual or real time, whichever runtime runs it).
awaitable<Lock> make_lock(std::shared_ptr<Counters> c, Duration delay) {
  c->runs++;
  if (c->running.fetch_add(1) != 0) c->overlapped = true;
  struct Leave {
    Counters* c;
    ~Leave() { c->running.fetch_sub(1); }
  } leave{c.get()};
  DefaultRuntime rt;
  co_await rt.sleep(delay);
  co_return std::make_shared<oriel_core::sync::Mutex>();
}

awaitable<void> get_lock(LockCache cache, std::string key, std::shared_ptr<Counters> c, Duration delay, Lock* out) {
  *out = co_await cache.get_with_by_ref(key, make_lock(c, delay));
}

std::size_t lock_entries(const LockCache& cache) { return cache.init_locks()->try_size().value_or(999); }

TEST(CacheInitLocks, ConcurrentMissesInitialiseOnceOnOneThread) {
  for (int tasks : {2, 10}) {
    SCOPED_TRACE(tasks);
    ManualClockRuntime rt;
    auto cache = LockCache::builder().max_capacity(100).build();
    auto c = std::make_shared<Counters>();
    std::vector<Lock> got(static_cast<std::size_t>(tasks));
    {
      auto enter = rt.enter();
      DefaultRuntime def;
      for (auto& g : got) def.spawn_detached(get_lock(cache, "peer.0", c, 1s, &g));
      rt.run_until_idle();
      EXPECT_EQ(lock_entries(cache), 1u);  // every task is past acquire
      rt.advance(1s);
    }
    EXPECT_EQ(c->runs, 1);
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(rt.block_on(cache.get("peer.0")), got[0]);
    EXPECT_EQ(lock_entries(cache), 0u);
  }
}

TEST(CacheInitLocks, HitAndCapacityZero) {
  ManualClockRuntime rt;
  auto c = std::make_shared<Counters>();
  // A hit runs nothing and leaves the lock map alone.
  auto cache = LockCache::builder().build();
  auto stored = std::make_shared<oriel_core::sync::Mutex>();
  rt.block_on(cache.insert("k", stored));
  EXPECT_EQ(rt.block_on(cache.get_with("k", make_lock(c, Duration()))), stored);
  EXPECT_EQ(c->runs, 0);
  // Capacity 0: every call runs its own initialiser and stores nothing.
  auto off = LockCache::builder().max_capacity(0).build();
  Lock a = rt.block_on(off.get_with("k", make_lock(c, Duration())));
  Lock b = rt.block_on(off.get_with_by_ref("k", make_lock(c, Duration())));
  EXPECT_EQ(c->runs, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(rt.block_on(off.get("k")), std::nullopt);
  EXPECT_EQ(lock_entries(off), 0u);
}

struct CancelCase {
  const char* name;
  bool abort_holder;   // abort the task that runs the initialiser (else the waiter)
  bool with_waiter;
};

TEST(CacheInitLocks, CancellationTable) {
  const CancelCase cases[] = {
      {"holder cancelled mid-initialiser, waiter takes over", true, true},
      {"holder cancelled with nobody waiting", true, false},
      {"waiter cancelled while the holder initialises", false, true},
  };
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.name);
    ManualClockRuntime rt;
    auto cache = LockCache::builder().max_capacity(10).build();
    auto c = std::make_shared<Counters>();
    Lock first, second;
    {
      auto enter = rt.enter();
      DefaultRuntime def;
      auto holder = def.spawn(get_lock(cache, "k", c, 10s, &first));
      rt.run_until_idle();
      oriel_core::runtime::AbortHandle waiter;
      if (cc.with_waiter) {
        waiter = def.spawn(get_lock(cache, "k", c, 10s, &second));
        rt.run_until_idle();
      }
      if (cc.abort_holder) {
        holder.abort();
      } else {
        waiter.abort();
      }
      rt.run_until_idle();
      // A cancelled waiter leaves the entry to the holder (it still counts the holder's
      // reference); a cancelled lone holder removes it.
      EXPECT_EQ(lock_entries(cache), cc.with_waiter ? 1u : 0u);
      rt.advance(10s);
      std::move(holder).detach();
      std::move(waiter).detach();
    }
    if (cc.abort_holder) {
      EXPECT_EQ(first, nullptr);
      if (cc.with_waiter) {
        EXPECT_EQ(c->runs, 2);  // the waiter ran its own initialiser
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(rt.block_on(cache.get("k")), second);
      } else {
        EXPECT_EQ(rt.block_on(cache.get("k")), std::nullopt);
      }
    } else {
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(c->runs, 1);
      EXPECT_EQ(rt.block_on(cache.get("k")), first);
    }
    EXPECT_FALSE(c->overlapped);
    EXPECT_EQ(lock_entries(cache), 0u);
  }
}

// Keys whose hashes are all equal share one init mutex.
struct CollidingKey {
  int v;
  friend bool operator==(const CollidingKey&, const CollidingKey&) = default;
};

}  // namespace
}  // namespace cache_init_locks_test

template <>
struct std::hash<cache_init_locks_test::CollidingKey> {
  std::size_t operator()(const cache_init_locks_test::CollidingKey&) const noexcept { return 42; }
};

namespace cache_init_locks_test {
namespace {

using CollidingCache = PortableCache<CollidingKey, Lock>;

awaitable<void> get_colliding(CollidingCache cache, CollidingKey key, std::shared_ptr<Counters> c, Lock* out) {
  *out = co_await cache.get_with(key, make_lock(c, 1s));
}

TEST(CacheInitLocks, EqualKeyHashesInitialiseOneAfterTheOther) {
  ManualClockRuntime rt;
  auto cache = CollidingCache::builder().build();
  auto c = std::make_shared<Counters>();
  Lock a, b;
  {
    auto enter = rt.enter();
    DefaultRuntime def;
    def.spawn_detached(get_colliding(cache, {1}, c, &a));
    def.spawn_detached(get_colliding(cache, {2}, c, &b));
    rt.run_until_idle();
    EXPECT_EQ(c->runs, 1);  // the second waits on the shared mutex
    rt.advance(1s);
    rt.advance(1s);
  }
  EXPECT_EQ(c->runs, 2);
  EXPECT_FALSE(c->overlapped);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(rt.block_on(cache.get(CollidingKey{1})), a);
  EXPECT_EQ(rt.block_on(cache.get(CollidingKey{2})), b);
  EXPECT_EQ(cache.init_locks()->try_size(), std::optional<std::size_t>(0));
}

TEST(CacheInitLocks, SecondDisarmIsFatal) {
  auto locks = std::make_shared<InitLocks>();
  EXPECT_DEATH(
      {
        InitLockCleanup guard(locks, 1, std::make_shared<oriel_core::sync::Mutex>());
        auto l = guard.disarm();
        auto again = guard.disarm();
      },
      "init-lock cleanup disarmed twice");
}

// Many tasks on worker threads miss the same few keys at once.
TEST(CacheInitLocks, ConcurrentMissesOnMultiThreadRuntime) {
  oriel_core::runtime::MultiThreadRuntime rt(4, 1);
  auto cache = LockCache::builder().max_capacity(1000).build();
  constexpr int kKeys = 8, kPerKey = 16;
  std::vector<std::shared_ptr<Counters>> counters;
  for (int k = 0; k < kKeys; ++k) counters.push_back(std::make_shared<Counters>());
  std::vector<Lock> got(kKeys * kPerKey);
  auto body = [&]() -> awaitable<void> {
    oriel_core::sync::JoinSet<void> set(rt.handle());
    for (int i = 0; i < kKeys * kPerKey; ++i) {
      const int k = i % kKeys;
      set.spawn(get_lock(cache, "key" + std::to_string(k), counters[static_cast<std::size_t>(k)], 2ms,
                         &got[static_cast<std::size_t>(i)]));
    }
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  };
  rt.block_on(body());
  for (int i = 0; i < kKeys * kPerKey; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)], got[static_cast<std::size_t>(i % kKeys)]) << i;
    EXPECT_NE(got[static_cast<std::size_t>(i)], nullptr);
  }
  for (auto& c : counters) EXPECT_EQ(c->runs, 1);
  // Reclaims racing on two threads may each still count the other's reference and leave
  // an (empty) entry behind; at most one per key hash.
  auto left = cache.init_locks()->try_size();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, static_cast<std::size_t>(kKeys));
}

}  // namespace
}  // namespace cache_init_locks_test
