#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace oriel_core::sync {

// A counting semaphore. Acquisitions are served in arrival order: a large request at the
// head holds back smaller ones behind it. A Permit returns its permits when destroyed; an
// owned permit (acquire_owned) also keeps the semaphore alive, so it can move into another
// task or thread and outlive the code that waited for it.
//
// Cancellation: a cancelled acquire completes with operation_aborted and holds nothing;
// permits granted just as it was cancelled travel inside the wake-up and return to the
// semaphore if the waiter never resumes. Destroying the semaphore completes pending waits
// with operation_aborted; plain permits must not outlive it.
class Semaphore {
 public:
  struct Core;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept
        : core_(std::exchange(o.core_, nullptr)), n_(std::exchange(o.n_, 0)), keep_(std::move(o.keep_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    // How many permits this holds.
    std::size_t count() const { return n_; }
    // Gives up the permits without returning them (the semaphore shrinks).
    void forget();
    // Returns the permits now.
    void release();
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class Semaphore;
    friend struct Core;
    Permit(Core* c, std::size_t n, std::shared_ptr<void> keep) : core_(c), n_(n), keep_(std::move(keep)) {}
    Core* core_ = nullptr;
    std::size_t n_ = 0;
    std::shared_ptr<void> keep_;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // `n` permits if they are free and nobody waits; never waits.
  std::optional<Permit> try_acquire(std::size_t n = 1);
  // Completes with `n` permits. The semaphore must outlive the awaitable and the permit.
  boost::asio::awaitable<Permit> acquire(std::size_t n = 1);
  // As above; the permit keeps `s` alive.
  static std::optional<Permit> try_acquire_owned(std::shared_ptr<Semaphore> s, std::size_t n = 1);
  static boost::asio::awaitable<Permit> acquire_owned(std::shared_ptr<Semaphore> s, std::size_t n = 1);

  // Adds permits (serving waiters at once).
  void add_permits(std::size_t n);
  std::size_t available_permits() const;

 private:
  boost::asio::awaitable<Permit> acquire_impl(std::size_t n, std::shared_ptr<void> keep);
  std::shared_ptr<Core> core_;
};

}  // namespace oriel_core::sync
