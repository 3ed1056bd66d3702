/*
 * Implements an asynchronous reader-writer lock that serves its waiters in arrival order. State
 * sits in one Core, guarded by its mutex: a reader count, a writer flag and a queue of parked
 * requests. read() and write() take a free lock at once or park; a guard's unlock() leads to
 * release(), which admits from the head of the queue and then runs the wake-ups. A newcomer does
 * not pass a non-empty queue, so a waiting writer also holds back readers that arrive after it.
 */
#include "oriel_core/sync/rw_lock.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <variant>
#include <vector>

#include "oriel_core/sync/detail/park.hpp"

namespace oriel_core::sync {

using detail::Handler;

struct RwLock::Core {
  // One parked request. A grant or a cancellation, whichever finds it linked first, takes the
  // handler under `m` and leaves monostate behind.
  struct Waiter {
    std::variant<std::monostate, Handler<ReadGuard>, Handler<WriteGuard>> handler;
    bool writer = false;
    bool linked = false;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };

  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  std::list<std::shared_ptr<Waiter>> queue;

  // Admits the head of the queue while it fits; returns the wake-ups to post after
  // unlocking. Caller holds `m`.
  std::vector<std::function<void()>> admit_locked() {
    std::vector<std::function<void()>> out;
    // With a free lock and a queue of R, R, W, R, the first two readers are admitted and readers
    // becomes 2; W then stops the loop, and the last R stays behind it.
    while (!queue.empty()) {
      auto w = queue.front();
      if (w->writer) {
        if (writer || readers > 0) break;
        writer = true;
      } else {
        if (writer) break;
        ++readers;
      }
      queue.pop_front();
      w->linked = false;
      auto h = std::exchange(w->handler, std::monostate{});
      if (auto* wh = std::get_if<Handler<WriteGuard>>(&h)) {
        // std::function needs a copyable callable, so the handler is held through a shared_ptr.
        out.push_back([h = std::make_shared<Handler<WriteGuard>>(std::move(*wh)), this] {
          detail::complete(std::move(*h), {}, WriteGuard(this));
        });
        break;
      }
      if (auto* rh = std::get_if<Handler<ReadGuard>>(&h)) {
        out.push_back([h = std::make_shared<Handler<ReadGuard>>(std::move(*rh)), this] {
          detail::complete(std::move(*h), {}, ReadGuard(this));
        });
      }
    }
    return out;
  }

  template <class G>
  static boost::asio::awaitable<G> acquire(std::shared_ptr<Core> core, bool writer);

  void release(bool was_writer) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(m);
      if (was_writer) {
        writer = false;
      } else {
        --readers;
      }
      wake = admit_locked();
    }
    // Run with `m` unlocked: a guard dropped on the way would enter release() and lock `m` again.
    for (auto& f : wake) f();
  }
};

namespace {

struct RwCanceller {
  std::shared_ptr<RwLock::Core> core;
  std::shared_ptr<RwLock::Core::Waiter> w;
  void operator()(boost::asio::cancellation_type) {
    std::vector<std::function<void()>> wake;
    std::variant<std::monostate, Handler<RwLock::ReadGuard>, Handler<RwLock::WriteGuard>> h;
    {
      std::lock_guard lk(core->m);
      // Already granted, or drained by ~RwLock: pos is stale and the handler belongs to that path.
      if (!w->linked) return;
      core->queue.erase(w->pos);
      w->linked = false;
      h = std::exchange(w->handler, std::monostate{});
      wake = core->admit_locked();  // whoever this waiter held back
    }
    if (auto* rh = std::get_if<Handler<RwLock::ReadGuard>>(&h)) detail::abort(std::move(*rh));
    if (auto* wh = std::get_if<Handler<RwLock::WriteGuard>>(&h)) detail::abort(std::move(*wh));
    for (auto& f : wake) f();
  }
};

}  // namespace

template <class G>
boost::asio::awaitable<G> RwLock::Core::acquire(std::shared_ptr<Core> core, bool writer) {
  // A free lock is taken in this frame: parking would post the grant to the executor and
  // resume the caller only after a trip through the scheduler.
  {
    std::lock_guard lk(core->m);
    if (core->queue.empty() && !core->writer && (!writer || core->readers == 0)) {
      if (writer) {
        core->writer = true;
      } else {
        ++core->readers;
      }
      co_return G(core.get());
    }
  }
  auto init = [core, writer](Handler<G> h, boost::asio::cancellation_slot slot) {
    std::unique_lock lk(core->m);
    // Checked again, as the lock may have been freed since the first look; a waiter queued on an
    // idle lock might have no release left to wake it.
    bool free_now = core->queue.empty() && !core->writer && (!writer || core->readers == 0);
    if (free_now) {
      if (writer) {
        core->writer = true;
      } else {
        ++core->readers;
      }
      lk.unlock();
      detail::complete(std::move(h), {}, G(core.get()));
      return;
    }
    auto w = std::make_shared<RwLock::Core::Waiter>();
    w->writer = writer;
    w->handler = std::move(h);
    core->queue.push_back(w);
    w->pos = std::prev(core->queue.end());
    w->linked = true;
    // `m` is still held here, so neither a grant nor a cancellation can touch the waiter before it
    // is fully set up.
    if (slot.is_connected()) slot.template emplace<RwCanceller>(RwCanceller{core, w});
  };
  G g = co_await detail::park<G>(std::move(init));
  co_return g;
}

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::exchange(o.core_, nullptr);
  }
  return *this;
}
void RwLock::ReadGuard::unlock() {
  // Clearing core_ first makes a second unlock() do nothing, so readers is decremented once per
  // hold.
  if (Core* c = std::exchange(core_, nullptr)) c->release(false);
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::exchange(o.core_, nullptr);
  }
  return *this;
}
void RwLock::WriteGuard::unlock() {
  if (Core* c = std::exchange(core_, nullptr)) c->release(true);
}

RwLock::RwLock() : core_(std::make_shared<Core>()) {}

RwLock::~RwLock() {
  std::vector<std::shared_ptr<Core::Waiter>> parked;
  {
    std::lock_guard lk(core_->m);
    for (auto& w : core_->queue) {
      // Turns a later cancellation into a no-op, which leaves the handlers to the loop below,
      // outside the mutex.
      w->linked = false;
      parked.push_back(w);
    }
    core_->queue.clear();
  }
  for (auto& w : parked) {
    if (auto* rh = std::get_if<Handler<ReadGuard>>(&w->handler)) detail::abort(std::move(*rh));
    if (auto* wh = std::get_if<Handler<WriteGuard>>(&w->handler)) detail::abort(std::move(*wh));
  }
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lk(core_->m);
  // A non-empty queue refuses even when only readers hold the lock, so try_read() cannot overtake
  // a waiting writer.
  if (core_->writer || !core_->queue.empty()) return std::nullopt;
  ++core_->readers;
  return ReadGuard(core_.get());
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lk(core_->m);
  if (core_->writer || core_->readers > 0 || !core_->queue.empty()) return std::nullopt;
  core_->writer = true;
  return WriteGuard(core_.get());
}

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() { return Core::acquire<ReadGuard>(core_, false); }
boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() { return Core::acquire<WriteGuard>(core_, true); }

}  // namespace oriel_core::sync
