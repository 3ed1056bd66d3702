#include <gtest/gtest.h>

#include "app_state/sync_in_flight.hpp"

namespace oriel::app_state::sync_in_flight_test {
namespace {

using oriel_appstate::PatchName;

TEST(SyncInFlight, OneHolderPerCollectionAndAGuardFromBeforeAClearFreesNothing) {
  auto registry = SyncInFlight::create();
  auto first = registry->try_begin_as(PatchName::Regular, SyncHolder::PatchSend);
  ASSERT_TRUE(first);
  auto second = registry->try_begin_as(PatchName::Regular, SyncHolder::Sync);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SyncHolder::PatchSend);
  // Another collection is free.
  EXPECT_TRUE(registry->try_begin_as(PatchName::RegularLow, SyncHolder::Sync));

  registry->clear();
  auto newer = registry->try_begin_as(PatchName::Regular, SyncHolder::Sync);
  ASSERT_TRUE(newer);
  first->release();  // the old guard leaves the newer holder alone
  EXPECT_EQ(registry->holder_of(PatchName::Regular), SyncHolder::Sync);
  newer->release();
  EXPECT_EQ(registry->holder_of(PatchName::Regular), std::nullopt);
  // A moved-from guard releases nothing twice.
  auto again = registry->try_begin_as(PatchName::Regular, SyncHolder::Sync);
  ASSERT_TRUE(again);
  SyncInFlight::Guard moved = std::move(*again);
  again->release();
  EXPECT_EQ(registry->holder_of(PatchName::Regular), SyncHolder::Sync);
}

TEST(SyncScopeCheck, RetiredWinsOverExpired) {
  const auto now = oriel_core::time::Instant::now();
  const auto past = oriel_core::time::Instant(0);
  struct Case {
    SyncScope scope;
    std::uint64_t current;
    std::optional<ScopeLost> lost;
  };
  const Case cases[] = {
      {{4, std::nullopt}, 4, std::nullopt},
      {{4, now + oriel_core::Duration::from_secs(60)}, 4, std::nullopt},
      {{4, past}, 4, ScopeLost::Expired},
      {{4, past}, 5, ScopeLost::Retired},
      {{4, std::nullopt}, 3, ScopeLost::Retired},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_lost(c.scope, c.current), c.lost);
}

}  // namespace
}  // namespace oriel::app_state::sync_in_flight_test
