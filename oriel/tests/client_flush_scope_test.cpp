/*
 * Exercises the flush scope's guard count, first step by step on one thread and then with four
 * threads at once. A guard counts from try_track until it is released or destroyed, closing only
 * stops new guards, and wait_idle answers whether the count came down to zero within its limit.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "oriel/service/flush_scope.hpp"
#include "oriel_core/runtime/async_runtime.hpp"

namespace client_flush_scope_test {
namespace {

using oriel::client::FlushGuard;
using oriel::client::FlushScope;

TEST(FlushScope, CountsGuardsRefusesWhileClosedAndReportsIdle) {
  auto scope = FlushScope::create();
  auto a = scope->try_track();
  auto b = scope->try_track();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(scope->live(), 2u);
  scope->close();
  EXPECT_TRUE(scope->is_closed());
  EXPECT_FALSE(scope->try_track().has_value());
  EXPECT_EQ(scope->live(), 2u);  // closing leaves the live guards counted
  a->release();
  a->release();  // a second release counts nothing
  EXPECT_EQ(scope->live(), 1u);
  scope->reopen();
  EXPECT_FALSE(scope->is_closed());
  auto c = scope->try_track();
  ASSERT_TRUE(c);
  EXPECT_EQ(scope->live(), 2u);

  oriel_core::runtime::CurrentThreadRuntime rt(1);
  auto rth = rt.handle();
  b.reset();
  // Guard c is still live, so the 20 ms wait runs out and answers false. Once c is gone the same
  // call answers true, though the scope is open again: idleness depends on the count, not on being
  // closed.
  EXPECT_FALSE(rt.block_on(scope->wait_idle(*rth, oriel_core::Duration::from_millis(20))));
  c.reset();
  EXPECT_EQ(scope->live(), 0u);
  EXPECT_TRUE(rt.block_on(scope->wait_idle(*rth, oriel_core::Duration::from_millis(20))));
}

TEST(FlushScope, GuardsTakenAndDroppedOnManyThreadsEndAtZero) {
  auto scope = FlushScope::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([scope] {
      for (int i = 0; i < 10'000; ++i) {
        auto g = scope->try_track();
        ASSERT_TRUE(g.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(scope->live(), 0u);
  EXPECT_FALSE(scope->is_closed());
}

}  // namespace
}  // namespace client_flush_scope_test
