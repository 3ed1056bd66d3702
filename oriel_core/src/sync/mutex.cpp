#include "oriel_core/sync/mutex.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include "oriel_core/sync/detail/park.hpp"

namespace oriel_core::sync {

using detail::Handler;

namespace {
constexpr std::uint32_t kLocked = 1;
constexpr std::uint32_t kWaiters = 2;
}  // namespace

struct Mutex::Core {
  struct Waiter {
    std::optional<Handler<Guard>> handler;
    std::shared_ptr<void> keep;
    bool linked = false;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };

  // kLocked while held; kWaiters while the queue is not empty (changed only under `m`).
  std::atomic<std::uint32_t> state{0};
  std::mutex m;
  std::list<std::shared_ptr<Waiter>> waiters;

  void unlock() {
    std::uint32_t expected = kLocked;
    if (state.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    std::unique_lock lk(m);
    if (waiters.empty()) {
      state.store(0, std::memory_order_release);
      return;
    }
    auto w = waiters.front();
    waiters.pop_front();
    w->linked = false;
    // The lock passes to `w` without ever being free.
    state.store(waiters.empty() ? kLocked : (kLocked | kWaiters), std::memory_order_release);
    auto h = std::exchange(w->handler, std::nullopt);
    lk.unlock();
    detail::complete(std::move(*h), {}, Guard(this, std::move(w->keep)));
  }

  bool try_acquire() {
    std::uint32_t expected = 0;
    return state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
};

namespace {

struct MutexCanceller {
  std::shared_ptr<Mutex::Core> core;
  std::shared_ptr<Mutex::Core::Waiter> w;
  void operator()(boost::asio::cancellation_type) {
    std::optional<Handler<Mutex::Guard>> h;
    {
      std::lock_guard lk(core->m);
      if (!w->linked) return;  // already handed the lock
      core->waiters.erase(w->pos);
      w->linked = false;
      if (core->waiters.empty()) core->state.fetch_and(~kWaiters, std::memory_order_relaxed);
      h = std::exchange(w->handler, std::nullopt);
    }
    if (h) detail::abort(std::move(*h));
  }
};

}  // namespace

Mutex::Guard& Mutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    core_ = std::exchange(o.core_, nullptr);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

void Mutex::Guard::release() {
  std::exchange(core_, nullptr)->unlock();
  keep_.reset();
}

Mutex::Mutex() : core_(std::make_shared<Core>()) {}

Mutex::~Mutex() {
  std::vector<Handler<Guard>> parked;
  {
    std::lock_guard lk(core_->m);
    for (auto& w : core_->waiters) {
      w->linked = false;
      if (w->handler) parked.push_back(std::move(*std::exchange(w->handler, std::nullopt)));
    }
    core_->waiters.clear();
  }
  for (auto& h : parked) detail::abort(std::move(h));
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  if (!core_->try_acquire()) return std::nullopt;
  return Guard(core_.get(), nullptr);
}

std::optional<Mutex::Guard> Mutex::try_lock_owned(std::shared_ptr<Mutex> m) {
  if (!m->core_->try_acquire()) return std::nullopt;
  Core* c = m->core_.get();
  return Guard(c, std::move(m));
}

bool Mutex::is_locked() const { return core_->state.load(std::memory_order_acquire) & kLocked; }

namespace {
// The awaitable of a lock already taken. The guard is a parameter, so it lives in the frame
// from the call on: an awaitable dropped unawaited lets the lock go with its frame.
boost::asio::awaitable<Mutex::Guard> ready(Mutex::Guard g) { co_return std::move(g); }
}  // namespace

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  if (core_->try_acquire()) return ready(Guard(core_.get(), nullptr));
  return lock_impl(nullptr);
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock_owned(std::shared_ptr<Mutex> m) {
  Mutex* raw = m.get();
  return raw->lock_impl(std::move(m));
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock_impl(std::shared_ptr<void> keep) {
  std::shared_ptr<Core> core = core_;
  std::optional<Guard> g;
  if (core->try_acquire()) g.emplace(Guard(core.get(), std::move(keep)));
  if (!g) {
    auto init = [core, keep](Handler<Guard> h, boost::asio::cancellation_slot slot) mutable {
      std::unique_lock lk(core->m);
      for (;;) {
        std::uint32_t s = core->state.load(std::memory_order_relaxed);
        if (s == 0) {
          if (core->state.compare_exchange_weak(s, kLocked, std::memory_order_acquire)) {
            lk.unlock();
            detail::complete(std::move(h), {}, Guard(core.get(), std::move(keep)));
            return;
          }
        } else if (core->state.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) {
          break;
        }
      }
      auto w = std::make_shared<Core::Waiter>();
      w->handler.emplace(std::move(h));
      w->keep = std::move(keep);
      core->waiters.push_back(w);
      w->pos = std::prev(core->waiters.end());
      w->linked = true;
      if (slot.is_connected()) slot.template emplace<MutexCanceller>(MutexCanceller{core, w});
    };
    g.emplace(co_await detail::park<Guard>(std::move(init)));
  }
  co_return std::move(*g);
}

}  // namespace oriel_core::sync
