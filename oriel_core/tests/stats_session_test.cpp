/*
 * Checks when the timestamps of a session's sends and inbound traffic are set, kept and cleared.
 * The fixture puts a manual clock in place of the real one, so each recorded time is an exact
 * millisecond value. A first send stays on record until an inbound clears it to 0, the value for
 * no unanswered send.
 */
#include <gtest/gtest.h>

#include "oriel_core/stats/session_stats.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/time/manual_clock.hpp"

namespace oriel_core::stats {
namespace {

class SessionStatsTest : public ::testing::Test {
 protected:
  time::ManualClock clock{1'700'000'000'000};
  // Must stay declared after clock: members are destroyed in reverse order, so the override ends
  // before the clock it points to.
  time::ScopedClockOverride override_{&clock, &clock};
  SessionStats stats;
};

TEST_F(SessionStatsTest, FirstSendAfterInboundIsKeptUntilTheNextInbound) {
  stats.record_send();
  EXPECT_EQ(stats.unanswered_send_ms.load(), 1'700'000'000'000u);
  clock.advance(Duration::from_millis(500));
  stats.record_send();  // already recorded: unchanged
  EXPECT_EQ(stats.unanswered_send_ms.load(), 1'700'000'000'000u);

  stats.record_inbound();
  EXPECT_EQ(stats.last_inbound_ms.load(), 1'700'000'000'500u);
  EXPECT_EQ(stats.unanswered_send_ms.load(), 0u);

  clock.advance(Duration::from_millis(250));
  stats.record_send();
  EXPECT_EQ(stats.unanswered_send_ms.load(), 1'700'000'000'750u);

  stats.reset_connection_activity();
  EXPECT_EQ(stats.last_inbound_ms.load(), 0u);
  EXPECT_EQ(stats.unanswered_send_ms.load(), 0u);
}

TEST_F(SessionStatsTest, SendInTheSameMillisecondAsInboundIsRecorded) {
  // Equal to last_inbound_ms does not count as "after": the send still marks the record.
  stats.record_inbound();
  stats.unanswered_send_ms.store(stats.last_inbound_ms.load());
  stats.record_send();
  EXPECT_EQ(stats.unanswered_send_ms.load(), stats.last_inbound_ms.load());
  clock.advance(Duration::from_millis(1));
  stats.unanswered_send_ms.store(0);
  stats.record_send();
  EXPECT_EQ(stats.unanswered_send_ms.load(), 1'700'000'000'001u);
}

TEST_F(SessionStatsTest, WallClockBefore1970ReadsZero) {
  // A negative wall time is clamped, as converting -5 to unsigned would give a huge value.
  clock.set_wall_millis(-5);
  EXPECT_EQ(SessionStats::now_ms(), 0u);
}

}  // namespace
}  // namespace oriel_core::stats
