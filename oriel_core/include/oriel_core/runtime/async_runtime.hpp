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

template <class T>
boost::asio::awaitable<void> store_result(std::optional<T>* out, boost::asio::awaitable<T> f) {
  out->emplace(co_await std::move(f));
}
}  // namespace detail

// Common part of the runtimes: task registry, blocking pool, thread binding. Destroying a
// runtime cancels every task still alive, gives them a moment to unwind, stops the
// threads, waits for running blocking closures and destroys what is left.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `f` as a task of this runtime and returns its result on the calling thread
  // (rethrowing its exception). The calling thread counts as inside the runtime meanwhile.
  // Never call it from inside a task of the same runtime.
  template <class T>
  T block_on(boost::asio::awaitable<T> f) {
    if constexpr (std::is_void_v<T>) {
      run_root(std::move(f));
    } else {
      std::optional<T> out;
      run_root(detail::store_result(&out, std::move(f)));
      return std::move(*out);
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
