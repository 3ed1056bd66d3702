#pragma once

// The async runtimes a program (or a test) builds and then enters. DefaultRuntime acts on
// whichever of them the calling thread belongs to.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"

namespace oriel_core::runtime {

namespace detail {
class Context;

// The slot is shared with the task, so a task that outlives its block_on writes nowhere.
template <class T>
boost::asio::awaitable<void> store_result(std::shared_ptr<std::optional<T>> out, boost::asio::awaitable<T> f) {
  out->emplace(co_await std::move(f));
}
}  // namespace detail

// Common part of the runtimes: task registry, blocking pool, thread binding. Destroying a
// runtime cancels every task still alive, including those started while it does so (again
// and again, for tasks that wait anew after handling it), gives them a moment to unwind,
// stops the threads, waits for running blocking closures, lets the calling thread run
// what the cancellation of the remaining tasks still needs, and destroys what is left.
// AbortHandles may outlive the runtime (they do nothing then). A task that shields itself
// from cancellation must end on its own before the runtime is destroyed.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `f` as a task of this runtime and returns its result on the calling thread
  // (rethrowing its exception). The calling thread counts as inside the runtime meanwhile.
  // When the runtime's own loop throws instead (a handler failed, or the manual-clock
  // runtime finds the task stuck), the task is cancelled and, where the calling thread
  // drives the runtime, run to its end before the error propagates.
  // Never call it from inside a task of the same runtime.
  template <class T>
  T block_on(boost::asio::awaitable<T> f) {
    if constexpr (std::is_void_v<T>) {
      run_root(std::move(f));
    } else {
      auto out = std::make_shared<std::optional<T>>();
      run_root(detail::store_result(out, std::move(f)));
      return std::move(**out);
    }
  }

  // While the guard lives, the calling thread counts as inside this runtime, so
  // DefaultRuntime operations work there (they only queue work; block_on runs it).
  class EnterGuard {
   public:
    EnterGuard(EnterGuard&&) = delete;
    ~EnterGuard();

   private:
    friend class AsyncRuntime;
    explicit EnterGuard(detail::Context* ctx);
    detail::Context* prev_;
  };
  [[nodiscard]] EnterGuard enter();

  // The shared DefaultRuntime handle for code that takes a std::shared_ptr<Runtime>.
  std::shared_ptr<Runtime> handle() const;

  // Tasks started and not yet finished (for tests and diagnostics).
  std::size_t live_tasks() const;

 protected:
  explicit AsyncRuntime(std::unique_ptr<detail::Context> ctx);
  void run_root(Task root);
  std::unique_ptr<detail::Context> ctx_;
};

// Worker threads share one io_context; each task runs on its own strand, so a task's
// steps never overlap while different tasks run in parallel.
class MultiThreadRuntime final : public AsyncRuntime {
 public:
  // 0 worker threads means one per hardware thread; 0 blocking threads means a default.
  explicit MultiThreadRuntime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
};

// All tasks run on the thread that calls block_on (nothing runs between calls); blocking
// work runs on the runtime's own pool.
class CurrentThreadRuntime final : public AsyncRuntime {
 public:
  explicit CurrentThreadRuntime(unsigned blocking_threads = 0);
};

}  // namespace oriel_core::runtime
