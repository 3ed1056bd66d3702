/*
 * Checks the time helpers: monotonic instants, whole-second and UTC readings of the wall clock,
 * and a clock moved by hand. Tests that need a known time install their own provider through a
 * ScopedClockOverride, and the free functions read from it until the override's scope ends. The
 * provider is declared before the override, so it is destroyed later and stays valid while
 * installed. Some UTC results are split into calendar fields so that they can be compared part by
 * part.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "oriel_core/time.hpp"
#include "oriel_core/time/manual_clock.hpp"

namespace oriel_core::time {
namespace {

using namespace std::chrono;

struct CivilTime {
  int year;
  unsigned month, day;
  long hour, minute, second, millis;
};

// floor rounds toward the past, so the time of day stays non-negative before 1970: -1 ms falls in
// day -1 and leaves 86'399'999 ms, which is 23:59:59.999.
CivilTime civil(UtcDateTime t) {
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
          long(hms.minutes().count()), long(hms.seconds().count()), long(hms.subseconds().count())};
}

class WallAt final : public TimeProvider {
 public:
  explicit WallAt(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_millis() const override { return ms_; }

 private:
  std::int64_t ms_;
};

TEST(Clocks, MonotonicReadingsStartNearZeroAndNeverDecrease) {
  StdMonotonicProvider p;
  std::uint64_t a = p.now_nanos();
  std::uint64_t b = p.now_nanos();
  EXPECT_LT(a, std::uint64_t{60'000'000'000});  // measured from the provider's creation
  EXPECT_LE(a, b);
  Instant i1 = Instant::now();
  Instant i2 = Instant::now();
  EXPECT_LE(i1, i2);
  EXPECT_EQ(i1.saturating_nanos_since(i2), 0u);  // "since" a later instant is 0
}

TEST(Clocks, InstantAdditionSaturates) {
  // 600'000'000'000 s is 6e20 ns, above the 64-bit limit of about 1.8e19, so the sum has to stop
  // at max instead of wrapping.
  EXPECT_EQ(Instant(5) + Duration::from_secs(600'000'000'000), Instant::max());
  EXPECT_EQ(Instant(UINT64_MAX - 10) + Duration::from_nanos(11), Instant::max());
  // Lands exactly on UINT64_MAX without overflowing, while the 11 ns above would go one past it.
  EXPECT_EQ(Instant(UINT64_MAX - 10) + Duration::from_nanos(10), Instant::max());
  EXPECT_EQ(Instant(10) + Duration(1, 5), Instant(1'000'000'015));
  EXPECT_EQ(Instant(10).saturating_nanos_since(Instant(3)), 7u);
  EXPECT_EQ(Instant(3).saturating_nanos_since(Instant(10)), 0u);
}

TEST(Clocks, NowSecsTruncatesTowardZero) {
  // The negative values tell truncation from flooring: flooring would turn -1999 into -2 and -999
  // into -1.
  for (auto [ms, secs] : {std::pair<std::int64_t, std::int64_t>{1999, 1}, {-1999, -1}, {0, 0}, {-999, 0}}) {
    WallAt wall(ms);
    ScopedClockOverride o(&wall, nullptr);
    EXPECT_EQ(now_secs(), secs) << ms;
  }
}

TEST(Clocks, MillisToUtcDateTime) {
  auto t0 = civil(from_millis_or_now(0));
  EXPECT_EQ((std::tuple{t0.year, t0.month, t0.day, t0.hour, t0.minute, t0.second, t0.millis}),
            (std::tuple{1970, 1u, 1u, 0L, 0L, 0L, 0L}));
  auto tm1 = civil(from_millis_or_now(-1));
  EXPECT_EQ((std::tuple{tm1.year, tm1.month, tm1.day, tm1.hour, tm1.minute, tm1.second, tm1.millis}),
            (std::tuple{1969, 12u, 31u, 23L, 59L, 59L, 999L}));

  // Out of range: the current time instead.
  WallAt wall(1'700'000'000'123);
  ScopedClockOverride o(&wall, nullptr);
  EXPECT_EQ(from_millis_or_now(INT64_MAX).time_since_epoch().count(), 1'700'000'000'123);
  EXPECT_EQ(from_millis_or_now(INT64_MIN).time_since_epoch().count(), 1'700'000'000'123);
  EXPECT_EQ(now_utc().time_since_epoch().count() % 1000, 123);
}

TEST(Clocks, RepresentableMillisEndAtTheCalendarsEdges) {
  // The first millisecond of day -12'687'429 and the last of 32767-12-31 are the first and
  // last representable instants; one millisecond beyond either is not.
  constexpr std::int64_t kFirst = -12'687'429LL * 86'400'000;
  // Day 11'248'738 is the first one past the range, so the millisecond before its start is the
  // last of 32767-12-31.
  constexpr std::int64_t kLast = 11'248'738LL * 86'400'000 - 1;
  const std::pair<std::int64_t, bool> cases[] = {
      {kFirst, true}, {kFirst - 1, false}, {kLast, true}, {kLast + 1, false},
      {0, true},      {-1, true},          {INT64_MIN, false}, {INT64_MAX, false}};
  for (auto [ms, representable] : cases) EXPECT_EQ(millis_representable(ms), representable) << ms;
  auto last = civil(from_millis_or_now(kLast));
  EXPECT_EQ((std::tuple{last.year, last.month, last.day, last.millis}), (std::tuple{32767, 12u, 31u, 999L}));
}

TEST(Clocks, BrokenProviderFailsWithFixedText) {
  // An out-of-range argument makes from_millis_or_now fall back to the provider, so with this
  // provider the fallback fails as well and throws.
  WallAt wall(INT64_MAX);
  ScopedClockOverride o(&wall, nullptr);
  try {
    (void)now_utc();
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "time provider returned out-of-range millisecond timestamp");
  }
  EXPECT_THROW((void)from_millis_or_now(INT64_MAX), std::runtime_error);
  EXPECT_EQ(from_millis_or_now(0).time_since_epoch().count(), 0);  // in range: no provider read
}

TEST(Clocks, ManualClockDrivesBothCellsWhileInstalled) {
  ManualClock clock(1'000);
  {
    ScopedClockOverride o(&clock, &clock);
    EXPECT_EQ(Instant::now(), Instant(0));
    // 1500 µs moves the wall time by one whole millisecond and leaves 500 µs over, which the next
    // 500 µs completes to reach 1'002.
    clock.advance(Duration::from_micros(1500));
    EXPECT_EQ(Instant::now(), Instant(1'500'000));
    EXPECT_EQ(time_provider().now_millis(), 1'001);
    clock.advance(Duration::from_micros(500));
    EXPECT_EQ(time_provider().now_millis(), 1'002);  // sub-millisecond rests add up
    clock.advance_to(10);                            // never backwards
    EXPECT_EQ(Instant::now(), Instant(2'000'000));
  }
  // The override has ended here, so the local clock must no longer be the one handed out.
  EXPECT_NE(&time_provider(), static_cast<const TimeProvider*>(&clock));
}

}  // namespace
}  // namespace oriel_core::time
