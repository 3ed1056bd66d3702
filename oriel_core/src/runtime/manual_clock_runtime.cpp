#include "oriel_core/runtime/manual_clock_runtime.hpp"

#include "runtime/context.hpp"

namespace oriel_core::runtime {

ManualClockRuntime::ManualClockRuntime(std::int64_t start_unix_millis, unsigned blocking_threads)
    : ManualClockRuntime(std::make_unique<time::ManualClock>(start_unix_millis), blocking_threads) {}

ManualClockRuntime::ManualClockRuntime(std::unique_ptr<time::ManualClock> clock, unsigned blocking_threads)
    : AsyncRuntime(std::make_unique<detail::Context>(detail::Flavor::ManualClock, 1,
                                                     blocking_threads ? blocking_threads : 2, clock.get())),
      clock_(std::move(clock)),
      override_(std::make_unique<time::ScopedClockOverride>(clock_.get(), clock_.get())) {}

ManualClockRuntime::~ManualClockRuntime() {
  // Tasks unwinding during shutdown may still read the clock.
  ctx_.reset();
  override_.reset();
}

void ManualClockRuntime::run_until_idle() { ctx_->run_until_idle(); }
void ManualClockRuntime::advance(Duration d) { ctx_->advance(d); }
Duration ManualClockRuntime::elapsed() const { return Duration::from_nanos(clock_->now_nanos()); }
std::size_t ManualClockRuntime::pending_timers() const { return ctx_->pending_timers(); }

}  // namespace oriel_core::runtime
