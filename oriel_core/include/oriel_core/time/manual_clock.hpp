#pragma once

#include <atomic>
#include <cstdint>

#include "oriel_core/time.hpp"

namespace oriel_core::time {

// A clock for tests that moves only when told to. Serves both as wall clock and monotonic
// clock; install it with ScopedClockOverride (ManualClockRuntime does that itself).
class ManualClock final : public TimeProvider, public MonotonicProvider {
 public:
  // Wall time starts at `start_unix_millis`, monotonic time at 0.
  explicit ManualClock(std::int64_t start_unix_millis = 1'700'000'000'000) : wall_ms_(start_unix_millis) {}

  std::int64_t now_millis() const override;
  std::uint64_t now_nanos() const override;

  // Moves both clocks forward by `d` (monotonic time saturates). Any thread.
  void advance(Duration d);
  // Sets monotonic time to `nanos` if that is later than now (it never goes back), moving
  // wall time by the same amount.
  void advance_to(std::uint64_t nanos);
  // Sets the wall clock alone (wall time may jump either way; monotonic time does not).
  void set_wall_millis(std::int64_t ms) { wall_ms_.store(ms); }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::uint64_t> mono_ns_{0};
  // Sub-millisecond remainder of monotonic advances not yet carried into wall time.
  std::atomic<std::uint64_t> wall_sub_ns_{0};
};

}  // namespace oriel_core::time
