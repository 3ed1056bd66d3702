#pragma once

#include <memory>

#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/time.hpp"
#include "oriel_core/time/manual_clock.hpp"

namespace oriel_core::runtime {

// A single-threaded runtime on virtual time, for tests. Its clock is installed as the
// process-wide wall and monotonic clock while the runtime lives (one at a time), and every
// sleep of DefaultRuntime inside it waits for virtual time. Time moves only in `advance`
// and in `block_on`, which jumps to the next timer whenever no task can run. Blocking work
// runs on a real pool; the driving calls wait for it.
//
// Drive it from the test's thread only: run_until_idle, advance and block_on run the
// ready tasks on the calling thread and return when none is left.
class ManualClockRuntime final : public AsyncRuntime {
 public:
  explicit ManualClockRuntime(std::int64_t start_unix_millis = 1'700'000'000'000, unsigned blocking_threads = 2);
  ~ManualClockRuntime() override;

  // Runs every task that can run without time passing.
  void run_until_idle();
  // Moves time forward by `d`, firing each timer at its own deadline in order and running
  // the tasks it wakes before time moves on.
  void advance(Duration d);
  // Virtual time since the runtime was made.
  Duration elapsed() const;
  std::size_t pending_timers() const;

  time::ManualClock& clock() { return *clock_; }

 private:
  ManualClockRuntime(std::unique_ptr<time::ManualClock> clock, unsigned blocking_threads);
  std::unique_ptr<time::ManualClock> clock_;
  std::unique_ptr<time::ScopedClockOverride> override_;
};

}  // namespace oriel_core::runtime
