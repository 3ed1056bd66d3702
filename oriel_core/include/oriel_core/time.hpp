#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "oriel_core/duration.hpp"

// Process-wide clocks. Protocol code reads time only through this module: wall-clock time
// (Unix milliseconds) from the TimeProvider, elapsed time (nanoseconds) from the
// MonotonicProvider as Instant values.
namespace oriel_core::time {

// Wall-clock time. Callable from any thread at once.
class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  // Milliseconds since 1970-01-01T00:00:00 UTC.
  virtual std::int64_t now_millis() const = 0;
};

// A clock that never goes backwards. Callable from any thread at once.
class MonotonicProvider {
 public:
  virtual ~MonotonicProvider() = default;
  virtual std::uint64_t now_nanos() const = 0;
};

// The system's UTC time, truncated to whole milliseconds.
class SystemTimeProvider final : public TimeProvider {
 public:
  std::int64_t now_millis() const override;
};

// Nanoseconds since the provider was made (saturating at the u64 maximum).
class StdMonotonicProvider final : public MonotonicProvider {
 public:
  StdMonotonicProvider() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t now_nanos() const override;

 private:
  std::chrono::steady_clock::time_point start_;
};

std::unique_ptr<TimeProvider> default_time_provider();
// Its zero point is the moment of this call.
std::unique_ptr<MonotonicProvider> default_monotonic_provider();

// The process-wide providers. Each is filled with its default on first use, exactly once
// even when threads race, and never replaced; a test override (below) takes precedence
// while it is installed.
const TimeProvider& time_provider();
const MonotonicProvider& monotonic_provider();

// Test seam: while alive, every clock read of the process goes to the given providers
// (either may be null to keep the process-wide one). Overrides nest; destroy them in
// reverse order. Production code never installs one.
class ScopedClockOverride {
 public:
  ScopedClockOverride(const TimeProvider* wall, const MonotonicProvider* mono);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  const TimeProvider* prev_wall_;
  const MonotonicProvider* prev_mono_;
};

// A reading of the monotonic provider: nanoseconds since its zero point. Plain value.
class Instant {
 public:
  constexpr Instant() = default;
  constexpr explicit Instant(std::uint64_t nanos) : nanos_(nanos) {}

  static Instant now() { return Instant(monotonic_provider().now_nanos()); }
  static constexpr Instant max() { return Instant(std::numeric_limits<std::uint64_t>::max()); }

  constexpr std::uint64_t nanos() const { return nanos_; }

  // Adding saturates at the maximum instant; a duration too long for u64 nanoseconds counts
  // as the maximum.
  friend constexpr Instant operator+(Instant i, Duration d) {
    std::uint64_t add = d.as_nanos_saturating();
    std::uint64_t n = i.nanos_ > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                              : i.nanos_ + add;
    return Instant(n);
  }
  // Nanoseconds from `earlier` to this instant; 0 when `earlier` is in fact later.
  constexpr std::uint64_t saturating_nanos_since(Instant earlier) const {
    return nanos_ > earlier.nanos_ ? nanos_ - earlier.nanos_ : 0;
  }
  constexpr Duration saturating_duration_since(Instant earlier) const {
    return Duration::from_nanos(saturating_nanos_since(earlier));
  }

  friend constexpr auto operator<=>(Instant, Instant) = default;
  friend constexpr bool operator==(Instant, Instant) = default;

 private:
  std::uint64_t nanos_ = 0;
};

// A UTC date-time with millisecond precision. Representable dates are those of
// std::chrono::year (years -32767 to 32767).
using UtcDateTime = std::chrono::sys_time<std::chrono::milliseconds>;

// now_millis of the wall-clock provider divided by 1000, truncating toward zero.
std::int64_t now_secs();

// The current wall-clock time. Throws std::runtime_error("time provider returned
// out-of-range millisecond timestamp") when the provider's value is not representable.
UtcDateTime now_utc();

// The date-time for `ms` Unix milliseconds, or now_utc() when `ms` is not representable.
UtcDateTime from_millis_or_now(std::int64_t ms);

// Whether `ms` Unix milliseconds fall on a representable date (the rule both functions above use).
bool millis_representable(std::int64_t ms) noexcept;

}  // namespace oriel_core::time
