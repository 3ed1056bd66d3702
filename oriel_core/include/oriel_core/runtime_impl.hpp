#pragma once

#include "oriel_core/runtime.hpp"

namespace oriel_core::runtime_impl {

// The Runtime of this program. Stateless: every operation acts on the async runtime of the
// calling thread (a worker of a MultiThreadRuntime, CurrentThreadRuntime or
// ManualClockRuntime, a thread inside its block_on, or one of its blocking-pool threads).
// Calling an operation on any other thread throws std::logic_error.
class DefaultRuntime final : public runtime::Runtime {
 public:
  // Aborting requests terminal cancellation of the task on its own executor.
  runtime::AbortHandle spawn(runtime::Task f) override;
  // Creates no handle and no callback.
  void spawn_detached(runtime::Task f) override;
  // The runtime's timer (virtual time on a ManualClockRuntime).
  runtime::Task sleep(Duration d) override;
  // A bare timer that ends quietly when cancelled (virtual time as sleep on a manual clock).
  boost::asio::awaitable<bool> sleep_unless_cancelled(Duration d) override;
  runtime::Task spawn_blocking(runtime::BlockingClosure c) override;
  // None: the scheduler needs no explicit yields.
  std::optional<runtime::Task> yield_now() override { return std::nullopt; }
};

}  // namespace oriel_core::runtime_impl
