/*
 * Supplies wall-clock and monotonic time through replaceable providers. Each accessor returns the
 * installed override if there is one, else a default provider built on first need. now_secs() and
 * now_utc() read through time_provider(), so a ScopedClockOverride redirects them for the whole
 * process, not just the current thread.
 */
#include <atomic>
#include <stdexcept>

#include "oriel_core/time.hpp"

namespace oriel_core::time {
namespace {

std::atomic<const TimeProvider*> g_wall_override{nullptr};
std::atomic<const MonotonicProvider*> g_mono_override{nullptr};

}  // namespace

std::int64_t SystemTimeProvider::now_millis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t StdMonotonicProvider::now_nanos() const {
  using namespace std::chrono;
  auto elapsed = duration_cast<nanoseconds>(steady_clock::now() - start_).count();
  // A start_ later than the reading gives 0 rather than a huge unsigned value.
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

std::unique_ptr<TimeProvider> default_time_provider() { return std::make_unique<SystemTimeProvider>(); }
std::unique_ptr<MonotonicProvider> default_monotonic_provider() { return std::make_unique<StdMonotonicProvider>(); }

const TimeProvider& time_provider() {
  // The acquire load pairs with the release store, so a provider's state set up before
  // installation is visible here. The pointer is not owned: the provider must outlive its
  // override.
  if (const TimeProvider* o = g_wall_override.load(std::memory_order_acquire)) return *o;
  // Function-local static: filled once, others wait for it.
  static const std::unique_ptr<TimeProvider> cell = default_time_provider();
  return *cell;
}

const MonotonicProvider& monotonic_provider() {
  if (const MonotonicProvider* o = g_mono_override.load(std::memory_order_acquire)) return *o;
  static const std::unique_ptr<MonotonicProvider> cell = default_monotonic_provider();
  return *cell;
}

ScopedClockOverride::ScopedClockOverride(const TimeProvider* wall, const MonotonicProvider* mono)
    : prev_wall_(g_wall_override.load()), prev_mono_(g_mono_override.load()) {
  // A null argument leaves that clock as it was.
  if (wall) g_wall_override.store(wall, std::memory_order_release);
  if (mono) g_mono_override.store(mono, std::memory_order_release);
}

ScopedClockOverride::~ScopedClockOverride() {
  // Puts back what the constructor found, so nested overrides must end in reverse order of their
  // creation.
  g_wall_override.store(prev_wall_, std::memory_order_release);
  g_mono_override.store(prev_mono_, std::memory_order_release);
}

std::int64_t now_secs() { return time_provider().now_millis() / 1000; }

bool millis_representable(std::int64_t ms) noexcept {
  // The civil date of `ms` must lie within std::chrono::year's range. Its day is
  // floor(ms / kMsPerDay), so the bound on days is a bound on ms itself: no division.
  constexpr std::int64_t kMsPerDay = 86'400'000;
  constexpr std::int64_t kMinDays = -12'687'429;  // days from 1970-01-01 to -32767-01-01
  constexpr std::int64_t kMaxDays = 11'248'737;   // days from 1970-01-01 to 32767-12-31
  // The upper bound is exclusive at the start of the next day, so the last millisecond of kMaxDays
  // still passes.
  return ms >= kMinDays * kMsPerDay && ms < (kMaxDays + 1) * kMsPerDay;
}

UtcDateTime now_utc() {
  std::int64_t ms = time_provider().now_millis();
  if (!millis_representable(ms)) throw std::runtime_error("time provider returned out-of-range millisecond timestamp");
  return UtcDateTime(std::chrono::milliseconds(ms));
}

UtcDateTime from_millis_or_now(std::int64_t ms) {
  if (millis_representable(ms)) return UtcDateTime(std::chrono::milliseconds(ms));
  // The fallback can itself throw, if the provider's current time is out of range.
  return now_utc();
}

}  // namespace oriel_core::time
