/*
 * Keeps a hand-driven clock: advance() and advance_to() push the monotonic time forward, never
 * back, and carry the same step into wall time.
 */
#include "oriel_core/time/manual_clock.hpp"

#include <limits>

namespace oriel_core::time {

std::int64_t ManualClock::now_millis() const { return wall_ms_.load(std::memory_order_acquire); }
std::uint64_t ManualClock::now_nanos() const { return mono_ns_.load(std::memory_order_acquire); }

void ManualClock::advance(Duration d) {
  std::uint64_t cur = mono_ns_.load();
  std::uint64_t add = d.as_nanos_saturating();
  // Tests the room left before adding, so the sum stops at the maximum instead of wrapping.
  std::uint64_t target = cur > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                            : cur + add;
  advance_to(target);
}

void ManualClock::advance_to(std::uint64_t nanos) {
  std::uint64_t cur = mono_ns_.load();
  while (cur < nanos && !mono_ns_.compare_exchange_weak(cur, nanos)) {
  }
  if (cur >= nanos) return;
  // Carry the elapsed time into wall milliseconds, keeping the sub-millisecond rest.
  std::uint64_t total = wall_sub_ns_.load() + (nanos - cur);
  // With a rest of 600'000 ns, a step of 1'500'000 gives 2'100'000: wall time gains 2 ms and
  // 100'000 ns stay.
  wall_sub_ns_.store(total % 1'000'000);
  wall_ms_.fetch_add(static_cast<std::int64_t>(total / 1'000'000));
}

}  // namespace oriel_core::time
