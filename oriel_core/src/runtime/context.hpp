#pragma once

// The machinery behind every runtime of this package: an io_context run by worker threads
// (or by the caller), a blocking pool, the registry of tasks (so shutdown can cancel
// them) and, for the manual-clock runtime, a queue of virtual timers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/detail/park.hpp"
#include "oriel_core/time/manual_clock.hpp"

namespace oriel_core::runtime::detail {

namespace asio = boost::asio;

enum class Flavor { MultiThread, CurrentThread, ManualClock };

class Context;
struct TaskState;
struct DeadlineQueue;

// The threads that run blocking closures: one from the start, then one more each time a
// closure is handed over while every started thread is busy, up to `limit`. A short run
// that blocks now and then starts one or two threads instead of all of them, and its
// shutdown joins only those.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned limit);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins; closures still queued are destroyed unrun.
  ~BlockingPool();
  void post(BlockingClosure job);
  // Each thread ends after the closure it runs; the queued ones are not started.
  void stop();
  void join();

 private:
  void start_thread();  // under m_
  void run();

  const unsigned limit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<BlockingClosure> queue_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;  // threads waiting for a closure
  bool stopped_ = false;
};

// The real-clock deadlines of a runtime (see Deadline): one timer, armed at the earliest.
std::shared_ptr<DeadlineQueue> make_deadline_queue(asio::io_context& io);
// Drops the timer and every deadline still queued (none fires); before the io_context ends.
void close_deadline_queue(DeadlineQueue& q);

// State shared with handles that may outlive the runtime (abort callbacks, pending
// spawn_blocking awaitables, sleeps). `ctx` is null once the runtime has shut down.
struct Core {
  std::mutex m;
  Context* ctx = nullptr;
  bool shutting_down = false;     // every task started from now on is cancelled at once
  std::vector<TaskState*> tasks;  // every TaskState alive, finished or not, unordered
  std::size_t live = 0;           // tasks started and not finished
  std::condition_variable drained;
  std::atomic<std::size_t> blocking_in_flight{0};

  // Manual-clock timers, keyed by deadline in virtual nanoseconds.
  time::ManualClock* clock = nullptr;
  struct Timer {
    std::optional<sync::detail::Handler<>> handler;
  };
  std::multimap<std::uint64_t, std::shared_ptr<Timer>> timers;
};

// One spawned task. Its cancellation signal is emitted only on its own executor. Abort
// handles keep it alive, possibly past the runtime, so what in it refers to the task's
// executor (`ex`, and the handler bound to `signal`: a strand, whose end touches the
// io_context) is dropped when the runtime shuts down.
struct TaskState : std::enable_shared_from_this<TaskState> {
  TaskState(std::shared_ptr<Core> c, asio::any_io_executor e) : core(std::move(c)), ex(std::move(e)) {}
  ~TaskState();
  std::shared_ptr<Core> core;
  std::optional<asio::any_io_executor> ex;  // under core->m; dropped at shutdown at the latest
  asio::cancellation_signal signal;
  bool done = false;              // touched on `ex` only
  bool finished = false;          // under core->m: completed, or its frame is gone
  bool started = false;           // under core->m: `signal` is bound to the task
  bool cancel_requested = false;  // under core->m: aborted before it was bound
  std::size_t index = SIZE_MAX;   // position in core->tasks, under core->m
};

// Takes a manual-clock timer out of the queue and returns its handler, if it still has one.
std::optional<sync::detail::Handler<>> take_manual_timer(Core& core, const std::shared_ptr<Core::Timer>& timer);

class Context {
 public:
  Context(Flavor flavor, unsigned workers, unsigned blocking_threads, time::ManualClock* clock);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The runtime of the calling thread, or nullptr.
  static Context* current();
  // Makes `ctx` the calling thread's runtime and returns the previous one.
  static Context* exchange_current(Context* ctx);
  // Makes `ctx` the calling thread's runtime for the guard's lifetime.
  class Enter {
   public:
    explicit Enter(Context* ctx);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Context* prev_;
  };

  Flavor flavor() const { return flavor_; }
  const std::shared_ptr<Core>& core() const { return core_; }
  // The real-clock deadline queue; null on the manual-clock flavour.
  const std::shared_ptr<DeadlineQueue>& deadlines() const { return deadlines_; }
  AbortHandle spawn(Task f);
  void spawn_detached(Task f);
  Task sleep(Duration d);
  boost::asio::awaitable<bool> sleep_unless_cancelled(Duration d);
  Task spawn_blocking(BlockingClosure c);

  // Runs `root` to completion on this runtime and rethrows its exception, if any. The
  // manual-clock flavour moves virtual time to the next timer whenever nothing else can run.
  void block_on(Task root);

  // Manual-clock flavour only (called on the driving thread).
  void run_until_idle();
  void advance(Duration d);
  std::size_t pending_timers();

  std::size_t live_tasks();
  // Hands `job` to the blocking pool.
  void submit_blocking(BlockingClosure job);

 private:
  friend struct TaskState;
  // Starts `f`; `on_done` (may be empty) receives its outcome instead of the failure log.
  std::shared_ptr<TaskState> start(Task f, std::move_only_function<void(std::exception_ptr)> on_done);
  // Marks the runtime as shutting down and requests the end of every live task.
  void cancel_all_tasks();
  // Shutdown: cancels the tasks, again and again, until none is left or the limit passed.
  void drain();
  // Shutdown, once no thread runs the runtime: emits cancellation to every task still alive
  // on this thread, so no waiter of it stays parked in a primitive that outlives the runtime.
  void cancel_stragglers();
  // After block_on's driving loop threw: cancels `root` and, where the calling thread drives
  // the runtime, runs it to its end.
  void end_root(const std::shared_ptr<TaskState>& root);
  // Fires the timers due at the earliest deadline <= limit; false when there is none.
  bool fire_next_timer(std::uint64_t limit);

  Flavor flavor_;
  std::shared_ptr<Core> core_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
  std::shared_ptr<DeadlineQueue> deadlines_;
};

}  // namespace oriel_core::runtime::detail
