/*
 * Implements an asynchronous counting semaphore that hands out permits in arrival order. Core
 * holds the free count and the queue of waiters under one mutex. try_take() serves the uncontended
 * case; otherwise acquire_impl() parks a waiter, and give_back(), reached from a released permit
 * or add_permits(), returns units and serves the queue. Grants are collected under the mutex and
 * delivered after it is unlocked.
 */
#include "oriel_core/sync/semaphore.hpp"

#include <list>
#include <mutex>
#include <vector>

#include "oriel_core/sync/detail/park.hpp"

namespace oriel_core::sync {

using detail::Handler;

struct Semaphore::Core {
  struct Waiter {
    std::optional<Handler<Permit>> handler;
    std::size_t n = 0;
    // Owner of the semaphore for the _owned calls, null otherwise; it travels from waiter to grant
    // to permit, so the Core behind the permit's raw pointer stays alive.
    std::shared_ptr<void> keep;
    bool linked = false;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };
  struct Grant {
    Handler<Permit> handler;
    std::size_t n;
    std::shared_ptr<void> keep;
  };

  mutable std::mutex m;
  std::size_t available;
  std::list<std::shared_ptr<Waiter>> queue;

  explicit Core(std::size_t n) : available(n) {}

  // Serves the head of the queue while its request fits. Caller holds `m`.
  std::vector<Grant> serve_locked() {
    std::vector<Grant> out;
    // A head that does not fit stops the loop, even if later ones would fit. With 3 free and
    // requests of 2, 2 and 1, the first leaves 1 free, the second blocks, and the third waits
    // behind it. This keeps small requests from starving a large one.
    while (!queue.empty() && queue.front()->n <= available) {
      auto w = queue.front();
      queue.pop_front();
      w->linked = false;
      available -= w->n;
      out.push_back(Grant{std::move(*std::exchange(w->handler, std::nullopt)), w->n, std::move(w->keep)});
    }
    return out;
  }

  void deliver(std::vector<Grant>& grants) {
    for (auto& g : grants) detail::complete(std::move(g.handler), {}, Permit(this, g.n, std::move(g.keep)));
  }

  void give_back(std::size_t n) {
    std::vector<Grant> grants;
    {
      std::lock_guard lk(m);
      available += n;
      grants = serve_locked();
    }
    deliver(grants);
  }

  // Moves keep only on success; after a refusal the caller still has it and can park with it.
  std::optional<Permit> try_take(std::size_t n, std::shared_ptr<void>& keep) {
    std::lock_guard lk(m);
    if (!queue.empty() || available < n) return std::nullopt;
    available -= n;
    return Permit(this, n, std::move(keep));
  }
};

namespace {

struct SemaphoreCanceller {
  std::shared_ptr<Semaphore::Core> core;
  std::shared_ptr<Semaphore::Core::Waiter> w;
  void operator()(boost::asio::cancellation_type) {
    std::optional<Handler<Semaphore::Permit>> h;
    std::vector<Semaphore::Core::Grant> grants;
    {
      std::lock_guard lk(core->m);
      // A waiter no longer linked was granted or drained by ~Semaphore, and its pos is stale.
      if (!w->linked) return;
      core->queue.erase(w->pos);
      w->linked = false;
      h = std::exchange(w->handler, std::nullopt);
      grants = core->serve_locked();  // smaller requests it held back
    }
    if (h) detail::abort(std::move(*h));
    core->deliver(grants);
  }
};

}  // namespace

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::exchange(o.core_, nullptr);
    n_ = std::exchange(o.n_, 0);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

// Drops the permit without give_back(), so its units stay out of circulation until add_permits()
// supplies others.
void Semaphore::Permit::forget() {
  core_ = nullptr;
  n_ = 0;
  keep_.reset();
}

void Semaphore::Permit::release() {
  // Units go back before keep_ is reset: keep_ may be the last owner of the semaphore, and with it
  // of the Core that c points to.
  if (Core* c = std::exchange(core_, nullptr)) c->give_back(std::exchange(n_, 0));
  keep_.reset();
}

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<Core>(permits)) {}

Semaphore::~Semaphore() {
  std::vector<Handler<Permit>> parked;
  {
    std::lock_guard lk(core_->m);
    for (auto& w : core_->queue) {
      w->linked = false;
      if (w->handler) parked.push_back(std::move(*std::exchange(w->handler, std::nullopt)));
    }
    core_->queue.clear();
  }
  for (auto& h : parked) detail::abort(std::move(h));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::shared_ptr<void> none;
  return core_->try_take(n, none);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_owned(std::shared_ptr<Semaphore> s, std::size_t n) {
  // Read before s is moved from, as s is null afterwards.
  Core* c = s->core_.get();
  std::shared_ptr<void> keep = std::move(s);
  return c->try_take(n, keep);
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) { return acquire_impl(n, nullptr); }

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire_owned(std::shared_ptr<Semaphore> s, std::size_t n) {
  Semaphore* raw = s.get();
  return raw->acquire_impl(n, std::move(s));
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire_impl(std::size_t n, std::shared_ptr<void> keep) {
  // This copy in the coroutine frame keeps Core alive during the wait, even if the semaphore goes
  // first and aborts its waiters.
  std::shared_ptr<Core> core = core_;
  std::optional<Permit> p = core->try_take(n, keep);
  if (!p) {
    auto init = [core, n, keep](Handler<Permit> h, boost::asio::cancellation_slot slot) mutable {
      std::unique_lock lk(core->m);
      // Units may have come back between try_take() and this lock, so the test is repeated;
      // otherwise the waiter could sit beside free units.
      if (core->queue.empty() && core->available >= n) {
        core->available -= n;
        lk.unlock();
        detail::complete(std::move(h), {}, Permit(core.get(), n, std::move(keep)));
        return;
      }
      auto w = std::make_shared<Core::Waiter>();
      w->handler.emplace(std::move(h));
      w->n = n;
      w->keep = std::move(keep);
      core->queue.push_back(w);
      w->pos = std::prev(core->queue.end());
      w->linked = true;
      if (slot.is_connected()) slot.template emplace<SemaphoreCanceller>(SemaphoreCanceller{core, w});
    };
    p.emplace(co_await detail::park<Permit>(std::move(init)));
  }
  co_return std::move(*p);
}

void Semaphore::add_permits(std::size_t n) { core_->give_back(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(core_->m);
  return core_->available;
}

}  // namespace oriel_core::sync
