// The per-chat resend limiter and the per-message retry counter, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "retry/resend_rate_limiter.hpp"
#include "retry/retry_counter.hpp"
#include "retry/undecryptable_set.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/runtime/manual_clock_runtime.hpp"

namespace retry_limiter_test {
namespace {

using oriel::retry::ResendRateLimiter;
using oriel::retry::RetryCounter;
using oriel::retry::RetryReason;
using oriel_binary::Jid;
using oriel_core::Duration;
using oriel_core::runtime::ManualClockRuntime;

// Asks one call after another without advancing the clock, so the return value is the number of
// tokens the chat has at that instant, up to n.
int acquire_n(ManualClockRuntime& rt, ResendRateLimiter& limiter, const Jid& chat, int n) {
  int granted = 0;
  for (int i = 0; i < n; ++i) granted += rt.block_on(limiter.try_acquire(chat)) ? 1 : 0;
  return granted;
}

// The default bucket holds 20 tokens and gains ten a minute, one every 6 seconds.
TEST(ResendRateLimiter, BurstThenRefillAtTenPerMinute) {
  ManualClockRuntime rt;
  ResendRateLimiter limiter;
  const Jid group = Jid::group("g1");
  EXPECT_TRUE(rt.block_on(limiter.try_acquire(group)));
  // peek() reads the bucket without spending: 19 tokens are left here, and the next line still
  // gets all 19.
  EXPECT_DOUBLE_EQ(rt.block_on(limiter.peek(group))->tokens, 19.0);
  EXPECT_EQ(acquire_n(rt, limiter, group, 19), 19);
  EXPECT_FALSE(rt.block_on(limiter.try_acquire(group)));  // the 21st in one instant
  EXPECT_EQ(limiter.throttled(), 1u);

  rt.advance(Duration::from_secs(3));
  // The refused call must leave the half token in place. If it restarted the refill, the next 3
  // seconds would again yield only half a token and the call after them would fail.
  EXPECT_FALSE(rt.block_on(limiter.try_acquire(group)));  // half a token
  rt.advance(Duration::from_secs(3));
  EXPECT_TRUE(rt.block_on(limiter.try_acquire(group)));   // 6 s: one token
  EXPECT_EQ(limiter.throttled(), 2u);

  // Another chat is untouched; an hour alone refills to the burst, not beyond.
  EXPECT_EQ(acquire_n(rt, limiter, Jid::group("g2"), 20), 20);
  rt.advance(Duration::from_secs(3600));
  // An hour would add 600 tokens, but the bucket is capped, so 25 tries give 20 grants.
  EXPECT_EQ(acquire_n(rt, limiter, group, 25), 20);
}

// Twelve coroutines compete for a burst of 5, so 5 are granted and the other 7 are counted as
// throttled. Reading and spending a token must be one step for them, or two could pass on the same
// token.
TEST(ResendRateLimiter, ConcurrentCallsNeverSpendOneTokenTwice) {
  ManualClockRuntime rt;
  ResendRateLimiter limiter(16, 5, 10);
  const Jid group = Jid::group("g1");
  int granted = 0;
  // The runtime is entered before the spawns because run_until_idle() on this same runtime has to
  // drive the detached tasks to their end.
  auto enter = rt.enter();
  oriel_core::runtime_impl::DefaultRuntime def;
  for (int i = 0; i < 12; ++i) {
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine frame, whereas captures would live in the lambda object, which is gone after
    // this iteration while the task is still waiting to run.
    auto task = [](ResendRateLimiter* l, Jid chat, int* out) -> boost::asio::awaitable<void> {
      if (co_await l->try_acquire(chat)) ++*out;
    };
    auto job = task(&limiter, group, &granted);
    def.spawn_detached(std::move(job));
  }
  rt.run_until_idle();
  EXPECT_EQ(granted, 5);
  EXPECT_EQ(limiter.throttled(), 7u);
}

// With a burst of 0 every call is granted, no bucket is kept for the chat, and nothing is counted
// as throttled.
TEST(ResendRateLimiter, BurstZeroSwitchesItOff) {
  ManualClockRuntime rt;
  ResendRateLimiter off(16, 0, 10);
  EXPECT_EQ(acquire_n(rt, off, Jid::group("g"), 50), 50);
  EXPECT_FALSE(rt.block_on(off.peek(Jid::group("g"))));
  EXPECT_EQ(off.throttled(), 0u);
}

// advance() returns the new count, or an empty result once 5 is reached. A refused call also
// leaves the stored reason alone, which is why BadMac survives the NoSession call.
TEST(RetryCounter, CountsToFiveThenRefusesAndExpiresAfterAnHour) {
  ManualClockRuntime rt;
  RetryCounter counter;
  for (std::uint8_t n = 1; n <= 5; ++n) EXPECT_EQ(rt.block_on(counter.advance("k", RetryReason::BadMac)), n);
  EXPECT_EQ(rt.block_on(counter.advance("k", RetryReason::NoSession)), std::nullopt);
  EXPECT_EQ(rt.block_on(counter.get("k"))->reason, RetryReason::BadMac);
  rt.advance(Duration::from_secs(3599));
  EXPECT_EQ(rt.block_on(counter.advance("k", RetryReason::NoSession)), std::nullopt);  // still 5
  // This is a full hour on top of the 3599 seconds, so the entry is gone whether or not the
  // refused call renewed it, and counting starts again at 1.
  rt.advance(Duration::from_secs(3600));
  EXPECT_EQ(rt.block_on(counter.advance("k", RetryReason::NoSession)), 1);

  // A retransmission raises the count, keeping the reason; never lowers it.
  rt.block_on(counter.raise_to("k", 3));
  EXPECT_EQ(*rt.block_on(counter.get("k")), (oriel::retry::RetryCounterEntry{3, RetryReason::NoSession}));
  rt.block_on(counter.raise_to("k", 2));
  EXPECT_EQ(rt.block_on(counter.get("k"))->count, 3);
  // Raising is capped: 9 is stored as 5. An unknown key gets an entry without a reason, as no
  // failure was recorded for it.
  rt.block_on(counter.raise_to("new", 9));
  EXPECT_EQ(*rt.block_on(counter.get("new")), (oriel::retry::RetryCounterEntry{5, std::nullopt}));
}

// Seven failures of one message get the counts 1 to 5 once each, and the two refused ones are
// noted as 0. The list is sorted because the order in which the tasks finish does not matter, only
// that no count is handed out twice.
TEST(RetryCounter, ConcurrentFailuresGetDistinctCounts) {
  ManualClockRuntime rt;
  RetryCounter counter;
  std::vector<int> seen;
  auto enter = rt.enter();
  oriel_core::runtime_impl::DefaultRuntime def;
  for (int i = 0; i < 7; ++i) {
    auto task = [](RetryCounter* c, std::vector<int>* out) -> boost::asio::awaitable<void> {
      auto n = co_await c->advance("m", RetryReason::InvalidMessage);
      out->push_back(n ? *n : 0);
    };
    auto job = task(&counter, &seen);
    def.spawn_detached(std::move(job));
  }
  rt.run_until_idle();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 2, 3, 4, 5}));
}

TEST(UndecryptableDispatchSet, OneEventPerMessageWithinFiveMinutes) {
  ManualClockRuntime rt;
  oriel::retry::UndecryptableDispatchSet set;
  const oriel::events::ChatMessageId key{Jid::pn("111"), "M1"};
  // Four concurrent dispatches of one key must yield a single winner. The block below also ends
  // the entered scope before the later block_on() calls.
  int first = 0;
  {
    auto enter = rt.enter();
    oriel_core::runtime_impl::DefaultRuntime def;
    for (int i = 0; i < 4; ++i) {
      auto task = [](oriel::retry::UndecryptableDispatchSet* s, oriel::events::ChatMessageId k,
                     int* out) -> boost::asio::awaitable<void> {
        if (co_await s->first_dispatch(std::move(k))) ++*out;
      };
      auto job = task(&set, key, &first);
      def.spawn_detached(std::move(job));
    }
    rt.run_until_idle();
  }
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(rt.block_on(set.first_dispatch({Jid::pn("111"), "M2"})));
  rt.advance(Duration::from_secs(299));
  // The refusal at 299 seconds must not renew the window. The key is free again 300 seconds after
  // its first dispatch, one second later.
  EXPECT_FALSE(rt.block_on(set.first_dispatch(key)));
  rt.advance(Duration::from_secs(1));
  EXPECT_TRUE(rt.block_on(set.first_dispatch(key)));
}

}  // namespace
}  // namespace retry_limiter_test
