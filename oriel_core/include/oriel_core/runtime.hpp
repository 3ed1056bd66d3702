#pragma once

// The runtime interface through which all client code spawns tasks, sleeps, moves blocking
// work off the async threads and offers the scheduler a turn; plus the one-shot shutdown
// flag and the two operations built on the interface, `timeout` and `blocking`.
//
// Async model: a task is a boost::asio::awaitable<void>. Aborting a task emits terminal
// cancellation on its cancellation slot: the operation it is suspended in completes with
// operation_aborted (thrown as boost::system::system_error) and the frame unwinds, running
// destructors. Code must therefore never swallow operation_aborted (no bare catch(...)).
//
// Compiler caveat (g++ 12): a lambda or braced aggregate created inside an expression that
// contains co_await is destroyed twice. Bind such objects to a named local first and move
// the local in: `auto job = [p] { ... }; co_await blocking(rt, std::move(job));`.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "oriel_core/duration.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel_core::runtime {

// A task: no result, owns everything it uses, may be resumed on any thread.
using Task = boost::asio::awaitable<void>;
// Blocking work: called once, on a thread where blocking is allowed, owns what it uses.
using BlockingClosure = std::move_only_function<void()>;

// The handle of a task started with Runtime::spawn. Destroying it (or assigning over it)
// aborts the task; `detach` lets the task outlive it. Move-only; `abort` may be called
// from any thread while the owner holds it. It may outlive its runtime; it does nothing then.
class AbortHandle {
 public:
  using Callback = std::move_only_function<void()>;

  // A spent handle (nothing to abort).
  AbortHandle() = default;
  // `on_abort` ends the task when run; it runs at most once, under the handle's mutex.
  explicit AbortHandle(Callback on_abort) : callback_(std::move(on_abort)) {}
  AbortHandle(AbortHandle&& o) noexcept;
  AbortHandle& operator=(AbortHandle&& o) noexcept;
  ~AbortHandle() { abort(); }

  // Requests the task's end: it stops at its next suspension point. Later calls, and
  // aborting a task that already completed, do nothing.
  void abort();
  // Gives up the handle without aborting: the task keeps running.
  void detach() &&;

 private:
  Callback take();
  std::mutex mutex_;
  Callback callback_;
};

// The runtime interface. Shared (std::shared_ptr<Runtime>), usable from any thread at once.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Starts `f` at once as a new task; the handle owns it (see AbortHandle).
  virtual AbortHandle spawn(Task f) = 0;
  // Starts `f` as a task nobody can abort; it runs until it completes or the runtime ends.
  // Default: spawn(f) then detach.
  virtual void spawn_detached(Task f);
  // Completes once `d` has passed; the deadline is fixed by this call, not by the first
  // await.
  virtual Task sleep(Duration d) = 0;
  // As sleep, but a cancellation ends it quietly: true once `d` has passed, false when it
  // was cancelled first. For a timer raced against other work (timeout), which usually
  // loses: an exception unwound per race would cost more than the race. Default: sleep,
  // its cancellation caught.
  virtual boost::asio::awaitable<bool> sleep_unless_cancelled(Duration d);
  // Runs `c` on a thread where blocking is allowed. `c` is handed over on the first await;
  // an awaitable destroyed before that never runs it, and once handed over `c` runs to its
  // end even if the awaitable is destroyed. A failure of `c` is not reported. Cancelling
  // the awaiting task stops the wait, not `c`.
  virtual Task spawn_blocking(BlockingClosure c) = 0;
  // An awaitable that gives up the thread, or nullopt when the scheduler needs no explicit
  // yields.
  virtual std::optional<Task> yield_now() = 0;
  // Units of work a long loop should do between two offers to yield; 0 means never.
  virtual std::uint32_t yield_frequency() const { return 10; }
};

// Ran out of time (the error of `timeout`). Callers turn it into an error of their layer.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

// Thrown by `blocking` when its closure failed or the runtime shut down before running it.
class BlockingTaskFailed : public std::runtime_error {
 public:
  BlockingTaskFailed() : std::runtime_error("blocking task failed to complete (closure panic or runtime shutdown)") {}
};

namespace detail {
struct ShutdownInner {
  std::atomic<bool> fired{false};
  sync::Notify waiters;
};
}  // namespace detail

class ShutdownSignal;

// The writing side of a one-shot shutdown flag: fired once, never reset. Copies share the
// flag. Make a new notifier for a fresh flag.
class ShutdownNotifier {
 public:
  ShutdownNotifier() : inner_(std::make_shared<detail::ShutdownInner>()) {}

  // A reading side that shares this flag.
  ShutdownSignal signal() const;
  // Sets the flag (release), then wakes every waiter registered at this moment. Calling it
  // again wakes whoever registered since and changes nothing else.
  void notify() const;

 private:
  std::shared_ptr<detail::ShutdownInner> inner_;
};

// The reading side. Cheap to copy. A default-constructed signal is absent: never fired.
class ShutdownSignal {
 public:
  ShutdownSignal() = default;
  bool is_fired() const { return inner_ && inner_->fired.load(std::memory_order_acquire); }

 private:
  friend class ShutdownNotifier;
  friend boost::asio::awaitable<void> wait_for_shutdown(const ShutdownSignal& signal);
  explicit ShutdownSignal(std::shared_ptr<detail::ShutdownInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::ShutdownInner> inner_;
};

// Completes once the notifier behind `signal` has fired. Registers in this call (not at
// the first await) and only then reads the flag, so no notify is lost. The awaitable owns
// its registration and does not borrow `signal`. For an absent signal it never completes
// (until cancelled).
boost::asio::awaitable<void> wait_for_shutdown(const ShutdownSignal& signal);

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> f) {
  co_return std::optional<T>(co_await std::move(f));
}

// `wait` (a sleep): true once it has completed, false when it ended cancelled.
boost::asio::awaitable<bool> sleep_or_aborted(Task wait);

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

inline bool is_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// Races `f` against rt.sleep(d); nothing happens before the first await, which fixes the
// deadline. A result of `f` ready at the same time as the timer wins. When the timer wins,
// `f` is cancelled and destroyed and the result is Elapsed. Errors (exceptions) of `f` pass
// through; a cancellation of the race itself ends it with operation_aborted, as any wait.
// `rt` must outlive the returned awaitable.
template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Runtime& rt, Duration d, boost::asio::awaitable<T> f) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    // (No structured bindings here: g++ 12 mishandles them in coroutine frames.)
    auto res = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(ex, std::move(f), asio::deferred),
                   asio::co_spawn(ex, rt.sleep_unless_cancelled(d), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& order = std::get<0>(res);
    std::exception_ptr e1 = std::get<1>(res);
    std::exception_ptr e2 = std::get<2>(res);
    const bool fired = std::get<3>(res);
    if (order[0] == 0) {
      if (e1) std::rethrow_exception(e1);
      co_return std::expected<void, Elapsed>();
    }
    if (!e1) co_return std::expected<void, Elapsed>();  // both finished: f wins the tie
    if (e2) std::rethrow_exception(e2);
    if (!fired) detail::throw_aborted();  // the race itself was cancelled
    if (!detail::is_aborted(e1)) std::rethrow_exception(e1);
    co_return std::unexpected(Elapsed{});
  } else {
    auto res = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(ex, detail::wrap_optional(std::move(f)), asio::deferred),
                   asio::co_spawn(ex, rt.sleep_unless_cancelled(d), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& order = std::get<0>(res);
    std::exception_ptr e1 = std::get<1>(res);
    auto& r1 = std::get<2>(res);
    std::exception_ptr e2 = std::get<3>(res);
    const bool fired = std::get<4>(res);
    if (order[0] == 0) {
      if (e1) std::rethrow_exception(e1);
      co_return std::expected<T, Elapsed>(std::move(*r1));
    }
    if (!e1 && r1) co_return std::expected<T, Elapsed>(std::move(*r1));  // both finished: f wins the tie
    if (e2) std::rethrow_exception(e2);
    if (!fired) detail::throw_aborted();  // the race itself was cancelled
    if (e1 && !detail::is_aborted(e1)) std::rethrow_exception(e1);
    co_return std::unexpected(Elapsed{});
  }
}

// Runs `c` (returning T) on the blocking pool through rt.spawn_blocking and yields its
// result. Destroyed before its first resumption, `c` never runs; later, a running `c` is not
// stopped and its result is discarded. Throws BlockingTaskFailed when `c` threw or the
// runtime shut down before running it. `rt` must outlive the returned awaitable.
template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(Runtime& rt, F c) {
  using T = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto ch = sync::oneshot::channel<V>();
  auto& tx = ch.first;
  auto& rx = ch.second;
  BlockingClosure job = [tx = std::move(tx), c = std::move(c)]() mutable {
    if constexpr (std::is_void_v<T>) {
      c();
      (void)tx.send(std::monostate{});
    } else {
      (void)tx.send(c());
    }
  };
  co_await rt.spawn_blocking(std::move(job));
  auto got = co_await rx.recv();
  if (!got) throw BlockingTaskFailed();
  if constexpr (!std::is_void_v<T>) co_return std::move(*got);
}

}  // namespace oriel_core::runtime
