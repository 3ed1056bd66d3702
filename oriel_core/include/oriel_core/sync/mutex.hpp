#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace oriel_core::sync {

// An async mutual-exclusion lock. Waiters are served first come, first served: an unlock
// hands the lock straight to the oldest waiter. The uncontended lock and unlock are one
// atomic compare-exchange each.
//
// Cancellation: a cancelled lock() completes with operation_aborted and holds nothing.
// A waiter cancelled after the lock was handed to it but before it resumed releases the
// lock on its way out (the guard travels with the wake-up), so the next waiter is served
// and no wake-up is lost. Destroying the mutex completes pending waits with
// operation_aborted; guards must not outlive the mutex unless taken with lock_owned.
class Mutex {
 public:
  struct Core;

  // Holds the lock until destroyed or unlock(). Movable, not copyable; may be released on
  // any thread.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), keep_(std::move(o.keep_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    // Releases the lock now (no-op on an empty guard). Inline, so the guards a lock's
    // coroutine moves out of (its temporary and its stored result) cost no call.
    void unlock() {
      if (core_ != nullptr) release();
    }
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class Mutex;
    friend struct Core;
    Guard(Core* core, std::shared_ptr<void> keep) : core_(core), keep_(std::move(keep)) {}
    // Unlocks the held mutex and lets the kept one go.
    void release();
    Core* core_ = nullptr;
    std::shared_ptr<void> keep_;  // set by the *_owned forms
  };

  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The lock if it is free and nobody waits; never waits.
  std::optional<Guard> try_lock();
  // Completes with the lock. The mutex must outlive the returned awaitable and the guard.
  boost::asio::awaitable<Guard> lock();
  // As try_lock/lock, but the guard keeps `m` alive.
  static std::optional<Guard> try_lock_owned(std::shared_ptr<Mutex> m);
  static boost::asio::awaitable<Guard> lock_owned(std::shared_ptr<Mutex> m);

  bool is_locked() const;

 private:
  boost::asio::awaitable<Guard> lock_impl(std::shared_ptr<void> keep);
  std::shared_ptr<Core> core_;
};

}  // namespace oriel_core::sync
