#include "oriel_core/runtime/deadline.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oriel_core/runtime_impl.hpp"
#include "runtime/context.hpp"

namespace oriel_core::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

// A runtime's real-clock deadlines, ordered, under one timer armed at the earliest. A
// deadline later than the armed one (the usual case: waits of one length, started in turn)
// and a deadline called off touch no timer at all; a timer that fires with nothing due just
// moves on to the earliest left.
struct DeadlineQueue : std::enable_shared_from_this<DeadlineQueue> {
  using Entries = std::multimap<Clock::time_point, std::shared_ptr<Deadline::State>>;

  explicit DeadlineQueue(asio::io_context& i) : io(&i) {}

  asio::io_context* io;
  std::mutex m;
  Entries entries;
  // Made at the first deadline: a timer brings the io_context's reactor into being, which a
  // runtime without timers or sockets does without.
  std::optional<asio::steady_timer> timer;
  bool closed = false;
  // The expiry of the wait in flight (max when none) and which arming it belongs to.
  Clock::time_point armed = Clock::time_point::max();
  std::uint64_t arming = 0;

  // Caller holds m.
  void arm(Clock::time_point when);
  void on_timer(std::uint64_t which);
};

}  // namespace detail

struct Deadline::State {
  std::atomic<bool> done{false};
  Fire fire;
  asio::any_io_executor ex;
  // Real clock: where it waits in its runtime's queue, while `queued` (under the queue's m).
  std::shared_ptr<detail::DeadlineQueue> queue;
  detail::DeadlineQueue::Entries::iterator pos;
  bool queued = false;
  // Manual clock: its timer in the runtime's virtual queue. Weak, so a timer left there when
  // its runtime ends keeps nothing alive in a cycle.
  std::weak_ptr<detail::Core> core;
  std::weak_ptr<detail::Core::Timer> manual;
  bool is_manual = false;
  // Any other Runtime: a task that sleeps.
  AbortHandle task;

  // Runs `fire` unless it ran or the deadline was called off.
  void run() {
    if (done.exchange(true, std::memory_order_acq_rel)) return;
    auto f = std::move(fire);
    if (f) f();
  }
};

namespace detail {

std::shared_ptr<DeadlineQueue> make_deadline_queue(asio::io_context& io) {
  return std::make_shared<DeadlineQueue>(io);
}

void close_deadline_queue(DeadlineQueue& q) {
  DeadlineQueue::Entries dropped;
  std::optional<asio::steady_timer> timer;
  {
    std::lock_guard lk(q.m);
    for (auto& [when, st] : q.entries) st->queued = false;
    dropped.swap(q.entries);
    timer.swap(q.timer);
    q.closed = true;
    q.armed = Clock::time_point::max();
  }
}

void DeadlineQueue::arm(Clock::time_point when) {
  if (!timer) return;
  armed = when;
  const std::uint64_t which = ++arming;
  timer->expires_at(when);  // ends the wait in flight, if any, as aborted
  timer->async_wait([self = shared_from_this(), which](const boost::system::error_code& ec) {
    if (!ec) self->on_timer(which);
  });
}

void DeadlineQueue::on_timer(std::uint64_t which) {
  std::vector<std::shared_ptr<Deadline::State>> due;
  {
    std::lock_guard lk(m);
    const auto now = Clock::now();
    while (!entries.empty() && entries.begin()->first <= now) {
      auto st = std::move(entries.begin()->second);
      entries.erase(entries.begin());
      st->queued = false;
      due.push_back(std::move(st));
    }
    // A later arming has its own wait in flight; otherwise this one is spent.
    if (which == arming) {
      armed = Clock::time_point::max();
      if (!entries.empty()) arm(entries.begin()->first);
    }
  }
  for (auto& st : due) {
    asio::any_io_executor ex = st->ex;
    asio::post(ex, [st = std::move(st)] { st->run(); });
  }
}

}  // namespace detail

namespace {

Task fire_after(Task sleeping, std::shared_ptr<Deadline::State> st) {
  co_await std::move(sleeping);
  st->run();
}

Clock::time_point real_deadline(Duration d) {
  auto now = Clock::now();
  auto ahead = d.to_chrono();
  if (ahead >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(ahead);
}

}  // namespace

Deadline& Deadline::operator=(Deadline&& o) noexcept {
  if (this != &o) {
    cancel();
    state_ = std::move(o.state_);
  }
  return *this;
}

Deadline Deadline::start(Runtime& rt, asio::any_io_executor ex, Duration d, Fire fire) {
  auto st = std::make_shared<State>();
  st->fire = std::move(fire);
  st->ex = std::move(ex);
  detail::Context* ctx = dynamic_cast<runtime_impl::DefaultRuntime*>(&rt) ? detail::Context::current() : nullptr;
  if (ctx == nullptr) {
    auto sleeping = rt.sleep(d);
    st->task = rt.spawn(fire_after(std::move(sleeping), st));
    return Deadline(std::move(st));
  }
  if (const auto& q = ctx->deadlines()) {
    const auto when = real_deadline(d);
    if (when == Clock::time_point::max()) return Deadline(std::move(st));  // never
    std::lock_guard lk(q->m);
    if (q->closed) return Deadline(std::move(st));  // the runtime is ending
    if (!q->timer) q->timer.emplace(*q->io);
    st->queue = q;
    st->pos = q->entries.emplace(when, st);
    st->queued = true;
    if (when < q->armed) q->arm(when);
    return Deadline(std::move(st));
  }
  // Virtual time: a timer in the runtime's queue, as a manual-clock sleep makes it.
  const auto& core = ctx->core();
  std::uint64_t due = (time::Instant(core->clock->now_nanos()) + d).nanos();
  auto timer = std::make_shared<detail::Core::Timer>();
  auto on_due = [st](boost::system::error_code ec) {
    if (!ec) st->run();
  };
  timer->handler.emplace(
      sync::detail::Handler<>{asio::any_completion_handler<void(boost::system::error_code)>(std::move(on_due)), st->ex});
  {
    std::lock_guard lk(core->m);
    core->timers.emplace(due, timer);
  }
  st->core = core;
  st->manual = timer;
  st->is_manual = true;
  return Deadline(std::move(st));
}

void Deadline::cancel() noexcept {
  if (!state_) return;
  auto st = std::move(state_);
  if (st->done.exchange(true, std::memory_order_acq_rel)) return;
  st->fire = nullptr;
  if (st->queue) {
    std::shared_ptr<State> self;  // the queue's reference, released after the lock
    std::lock_guard lk(st->queue->m);
    if (st->queued) {
      self = std::move(st->pos->second);
      st->queue->entries.erase(st->pos);
      st->queued = false;
    }
  } else if (st->is_manual) {
    auto core = st->core.lock();
    auto timer = st->manual.lock();
    if (!core || !timer) return;
    (void)detail::take_manual_timer(*core, timer);  // dropped: it never runs
  } else {
    st->task.abort();
  }
}

}  // namespace oriel_core::runtime
