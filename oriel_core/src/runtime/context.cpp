#include "runtime/context.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

namespace oriel_core::runtime::detail {

std::optional<sync::detail::Handler<>> take_manual_timer(Core& core, const std::shared_ptr<Core::Timer>& timer) {
  std::lock_guard lk(core.m);
  for (auto it = core.timers.begin(); it != core.timers.end(); ++it) {
    if (it->second == timer) {
      core.timers.erase(it);
      break;
    }
  }
  return std::exchange(timer->handler, std::nullopt);
}

namespace {

thread_local Context* t_current = nullptr;

// How long shutdown waits for cancelled tasks to unwind before it stops the threads.
constexpr auto kDrainLimit = std::chrono::seconds(2);
// How often shutdown cancels again whatever is still alive (a task may wait anew after it
// handled its cancellation).
constexpr auto kRecancelEvery = std::chrono::milliseconds(20);
// Cancel-and-run rounds of the shutdown's last stage, on the destroying thread.
constexpr int kStragglerRounds = 10;

// Counts the task as ended. Caller holds st.core->m.
void mark_finished(TaskState& st) {
  if (st.finished) return;
  st.finished = true;
  if (--st.core->live == 0) st.core->drained.notify_all();
}

// Caller holds st.core->m.
void unregister(TaskState& st) {
  auto& tasks = st.core->tasks;
  if (st.index == SIZE_MAX) return;
  std::size_t i = st.index;
  tasks[i] = tasks.back();
  tasks[i]->index = i;
  tasks.pop_back();
  st.index = SIZE_MAX;
}

void request_cancel(const std::shared_ptr<TaskState>& st) {
  std::lock_guard lk(st->core->m);
  if (st->core->ctx == nullptr || st->finished) return;
  if (!st->started) {
    st->cancel_requested = true;  // start() passes it on once the signal is bound
    return;
  }
  asio::post(*st->ex, [st] {
    if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

void report_failure(const std::exception_ptr& e) {
  if (!e || is_aborted(e)) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("oriel::runtime: task ended with an exception: {}", ex.what());
  } catch (...) {
    spdlog::error("oriel::runtime: task ended with an unknown exception");
  }
}

struct Completion {
  std::shared_ptr<TaskState> st;
  std::shared_ptr<std::move_only_function<void(std::exception_ptr)>> on_done;
  void operator()(std::exception_ptr e) {
    st->done = true;
    {
      std::lock_guard lk(st->core->m);
      mark_finished(*st);
    }
    if (on_done) {
      (*on_done)(e);
    } else {
      report_failure(e);
    }
  }
};

Task real_sleep(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

// The wait's outcome is read instead of thrown: a cancellation (or the runtime's end) gives
// false. The task's own setting is restored, since this may run inside a caller's task.
asio::awaitable<bool> quiet_sleep(std::chrono::steady_clock::time_point deadline) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool fired = false;
  // A cancellation that came before the timer was started is not seen by the timer.
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    auto waited = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    fired = !std::get<0>(waited);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return fired;
}

std::chrono::steady_clock::time_point real_deadline(Duration d) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  auto ahead = d.to_chrono();
  return ahead >= clock::time_point::max() - now ? clock::time_point::max()
                                                 : now + std::chrono::duration_cast<clock::duration>(ahead);
}

struct TimerCanceller {
  std::shared_ptr<Core> core;
  std::shared_ptr<Core::Timer> timer;
  void operator()(asio::cancellation_type) {
    if (auto h = take_manual_timer(*core, timer)) sync::detail::abort(std::move(*h));
  }
};

Task manual_sleep(std::shared_ptr<Core> core, std::uint64_t deadline) {
  auto init = [core, deadline](sync::detail::Handler<> h, asio::cancellation_slot slot) {
    std::unique_lock lk(core->m);
    if (core->clock->now_nanos() >= deadline) {
      lk.unlock();
      sync::detail::complete(std::move(h), {});
      return;
    }
    auto timer = std::make_shared<Core::Timer>();
    timer->handler.emplace(std::move(h));
    core->timers.emplace(deadline, timer);
    if (slot.is_connected()) slot.template emplace<TimerCanceller>(TimerCanceller{core, timer});
  };
  co_await sync::detail::park<>(std::move(init));
}

struct BlockingOp {
  std::mutex m;
  std::optional<sync::detail::Handler<>> handler;
};

struct BlockingCanceller {
  std::shared_ptr<BlockingOp> op;
  void operator()(asio::cancellation_type) {
    std::optional<sync::detail::Handler<>> h;
    {
      std::lock_guard lk(op->m);
      h = std::exchange(op->handler, std::nullopt);
    }
    if (h) sync::detail::abort(std::move(*h));
  }
};

Task run_blocking(std::shared_ptr<Core> core, BlockingClosure c) {
  auto init = [core, &c](sync::detail::Handler<> h, asio::cancellation_slot slot) mutable {
    auto op = std::make_shared<BlockingOp>();
    op->handler.emplace(std::move(h));
    if (slot.is_connected()) slot.template emplace<BlockingCanceller>(BlockingCanceller{op});
    std::unique_lock lk(core->m);
    Context* ctx = core->ctx;
    if (ctx == nullptr) {
      // The runtime is gone: the closure is dropped unrun.
      auto handler = std::exchange(op->handler, std::nullopt);
      lk.unlock();
      if (handler) sync::detail::complete(std::move(*handler), {});
      return;
    }
    core->blocking_in_flight.fetch_add(1);
    lk.unlock();
    ctx->submit_blocking([core, op, ctx, c = std::move(c)]() mutable {
      {
        Context::Enter enter(ctx);
        try {
          c();
        } catch (...) {
          // A failing closure is not reported to the awaiting task.
        }
        c = nullptr;  // release what the closure owns before the waiter resumes
      }
      std::optional<sync::detail::Handler<>> handler;
      {
        std::lock_guard lk2(op->m);
        handler = std::exchange(op->handler, std::nullopt);
      }
      if (handler) sync::detail::complete(std::move(*handler), {});
      core->blocking_in_flight.fetch_sub(1);
    });
  };
  co_await sync::detail::park<>(std::move(init));
}

}  // namespace

TaskState::~TaskState() {
  // Under the lock, so shutdown cannot free the io_context while the strand is released
  // (after shutdown both are empty already).
  std::lock_guard lk(core->m);
  mark_finished(*this);
  unregister(*this);
  ex.reset();
  signal.slot().clear();
}

Context::Context(Flavor flavor, unsigned workers, unsigned blocking_threads, time::ManualClock* clock)
    : flavor_(flavor),
      core_(std::make_shared<Core>()),
      io_(flavor == Flavor::MultiThread ? static_cast<int>(workers) : 1),
      pool_(blocking_threads) {
  core_->ctx = this;
  core_->clock = clock;
  if (flavor_ != Flavor::ManualClock) deadlines_ = make_deadline_queue(io_);
  work_.emplace(io_.get_executor());
  if (flavor_ == Flavor::MultiThread) {
    for (unsigned i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        Enter enter(this);
        for (;;) {
          try {
            io_.run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("oriel::runtime: handler threw: {}", e.what());
          }
        }
      });
    }
  }
}

Context::~Context() {
  drain();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  pool_.join();
  cancel_stragglers();
  if (deadlines_) close_deadline_queue(*deadlines_);
  std::multimap<std::uint64_t, std::shared_ptr<Core::Timer>> timers;
  {
    std::lock_guard lk(core_->m);
    core_->ctx = nullptr;
    // Unfinished tasks end with the io_context below (destroyed, not resumed); handles may
    // keep any of these states for longer. (A state whose destructor waits for the lock is
    // still whole and finds nothing left to release.)
    for (TaskState* t : core_->tasks) {
      t->ex.reset();
      t->signal.slot().clear();
    }
    timers.swap(core_->timers);
  }
  timers.clear();
}

void Context::drain() {
  using clock = std::chrono::steady_clock;
  Enter enter(this);
  auto limit = clock::now() + kDrainLimit;
  cancel_all_tasks();
  auto next_pass = clock::now() + kRecancelEvery;
  while (live_tasks() > 0 && clock::now() < limit) {
    if (clock::now() >= next_pass) {
      cancel_all_tasks();
      next_pass = clock::now() + kRecancelEvery;
    }
    if (flavor_ == Flavor::MultiThread) {
      std::unique_lock lk(core_->m);
      core_->drained.wait_until(lk, std::min(next_pass, limit), [&] { return core_->live == 0; });
    } else {
      io_.restart();
      if (io_.poll() == 0) io_.run_one_for(std::chrono::milliseconds(1));
    }
  }
}

void Context::cancel_stragglers() {
  // The workers are gone, so this thread runs what their cancellation needs: the requests
  // still queued and the unwinding they start.
  Enter enter(this);
  for (int round = 0; round < kStragglerRounds && live_tasks() > 0; ++round) {
    cancel_all_tasks();
    io_.restart();
    try {
      io_.poll();
    } catch (const std::exception& e) {
      spdlog::error("oriel::runtime: handler threw: {}", e.what());
    }
  }
}

Context* Context::current() { return t_current; }
Context* Context::exchange_current(Context* ctx) { return std::exchange(t_current, ctx); }

Context::Enter::Enter(Context* ctx) : prev_(t_current) { t_current = ctx; }
Context::Enter::~Enter() { t_current = prev_; }

std::shared_ptr<TaskState> Context::start(Task f, std::move_only_function<void(std::exception_ptr)> on_done) {
  asio::any_io_executor ex = flavor_ == Flavor::MultiThread ? asio::any_io_executor(asio::make_strand(io_))
                                                            : asio::any_io_executor(io_.get_executor());
  auto st = std::make_shared<TaskState>(core_, ex);
  {
    std::lock_guard lk(core_->m);
    st->index = core_->tasks.size();
    core_->tasks.push_back(st.get());
    ++core_->live;
  }
  std::shared_ptr<std::move_only_function<void(std::exception_ptr)>> done;
  if (on_done) done = std::make_shared<std::move_only_function<void(std::exception_ptr)>>(std::move(on_done));
  asio::co_spawn(ex, std::move(f), asio::bind_cancellation_slot(st->signal.slot(), Completion{st, std::move(done)}));
  bool cancel_now;
  {
    std::lock_guard lk(core_->m);
    st->started = true;
    // A task started while shutdown unwinds the others is ended as well.
    cancel_now = st->cancel_requested || core_->shutting_down;
  }
  if (cancel_now) request_cancel(st);
  return st;
}

AbortHandle Context::spawn(Task f) {
  auto st = start(std::move(f), nullptr);
  return AbortHandle([st = std::move(st)] { request_cancel(st); });
}

void Context::spawn_detached(Task f) { start(std::move(f), nullptr); }

Task Context::sleep(Duration d) {
  if (flavor_ == Flavor::ManualClock) {
    std::uint64_t deadline = (time::Instant(core_->clock->now_nanos()) + d).nanos();
    return manual_sleep(core_, deadline);
  }
  return real_sleep(real_deadline(d));
}

asio::awaitable<bool> Context::sleep_unless_cancelled(Duration d) {
  if (flavor_ == Flavor::ManualClock) return sleep_or_aborted(sleep(d));
  return quiet_sleep(real_deadline(d));
}

Task Context::spawn_blocking(BlockingClosure c) { return run_blocking(core_, std::move(c)); }

void Context::submit_blocking(BlockingClosure job) { pool_.post(std::move(job)); }

BlockingPool::BlockingPool(unsigned limit) : limit_(std::max(1u, limit)) {
  // The first thread starts here, so a runtime that cannot start one fails when built.
  std::lock_guard lk(m_);
  threads_.reserve(limit_);
  start_thread();
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::start_thread() { threads_.emplace_back([this] { run(); }); }

void BlockingPool::post(BlockingClosure job) {
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(job));
    if (stopped_) return;
    if (queue_.size() > idle_ && threads_.size() < limit_) {
      try {
        start_thread();
      } catch (const std::system_error&) {
        // The threads already started take the closure in turn.
      }
    }
  }
  // Woken after the lock is let go, so the thread does not wake only to wait for it.
  cv_.notify_one();
}

void BlockingPool::stop() {
  std::lock_guard lk(m_);
  stopped_ = true;
  cv_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(m_);
    // No thread starts once stopped; before that, the caller's join is its own stop's.
    if (!stopped_) return;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void BlockingPool::run() {
  std::unique_lock lk(m_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    BlockingClosure job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what the closure owns goes before the lock is taken again
    lk.lock();
  }
}

void Context::block_on(Task root) {
  Enter enter(this);
  struct Result {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto result = std::make_shared<Result>();
  auto st = start(std::move(root), [result](std::exception_ptr e) {
    std::lock_guard lk(result->m);
    result->error = e;
    result->done = true;
    result->cv.notify_all();
  });
  auto is_done = [&] {
    std::lock_guard lk(result->m);
    return result->done;
  };
  try {
    switch (flavor_) {
      case Flavor::MultiThread: {
        std::unique_lock lk(result->m);
        result->cv.wait(lk, [&] { return result->done; });
        break;
      }
      case Flavor::CurrentThread:
        io_.restart();
        while (!is_done()) io_.run_one();
        break;
      case Flavor::ManualClock:
        for (;;) {
          run_until_idle();
          if (is_done()) break;
          if (!fire_next_timer(UINT64_MAX)) {
            throw std::logic_error("block_on: the task waits for something that no timer or other task will bring");
          }
        }
        break;
    }
  } catch (...) {
    end_root(st);
    throw;
  }
  if (result->error) std::rethrow_exception(result->error);
}

void Context::end_root(const std::shared_ptr<TaskState>& root) {
  request_cancel(root);
  if (flavor_ == Flavor::MultiThread) return;  // the workers end it
  for (;;) {
    try {
      run_until_idle();
      return;
    } catch (const std::exception& e) {
      spdlog::error("oriel::runtime: handler threw: {}", e.what());
    }
  }
}

void Context::run_until_idle() {
  Enter enter(this);
  for (;;) {
    io_.restart();
    if (io_.poll() > 0) continue;
    if (core_->blocking_in_flight.load() == 0) {
      // A closure that finished just now has posted its completion already.
      if (io_.poll() > 0) continue;
      return;
    }
    io_.run_one_for(std::chrono::milliseconds(1));
  }
}

bool Context::fire_next_timer(std::uint64_t limit) {
  std::vector<sync::detail::Handler<>> due;
  {
    std::lock_guard lk(core_->m);
    if (core_->timers.empty() || core_->timers.begin()->first > limit) return false;
    std::uint64_t when = core_->timers.begin()->first;
    core_->clock->advance_to(when);
    while (!core_->timers.empty() && core_->timers.begin()->first <= when) {
      auto timer = core_->timers.begin()->second;
      core_->timers.erase(core_->timers.begin());
      if (timer->handler) due.push_back(std::move(*std::exchange(timer->handler, std::nullopt)));
    }
  }
  for (auto& h : due) sync::detail::complete(std::move(h), {});
  return true;
}

void Context::advance(Duration d) {
  std::uint64_t target = (time::Instant(core_->clock->now_nanos()) + d).nanos();
  for (;;) {
    run_until_idle();
    if (!fire_next_timer(target)) break;
  }
  core_->clock->advance_to(target);
  run_until_idle();
}

std::size_t Context::pending_timers() {
  std::lock_guard lk(core_->m);
  return core_->timers.size();
}

std::size_t Context::live_tasks() {
  std::lock_guard lk(core_->m);
  return core_->live;
}

void Context::cancel_all_tasks() {
  std::vector<std::shared_ptr<TaskState>> live;
  {
    std::lock_guard lk(core_->m);
    core_->shutting_down = true;
    for (TaskState* t : core_->tasks) {
      if (t->finished) continue;
      if (auto sp = t->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& st : live) request_cancel(st);
}

}  // namespace oriel_core::runtime::detail
