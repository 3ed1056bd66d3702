#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace oriel_core::sync {

// An async reader-writer lock: any number of readers or one writer. Requests are served in
// arrival order; a waiting writer holds back readers that arrive after it, so writers are
// not starved. On release every reader at the head of the queue is admitted together.
//
// Cancellation: a cancelled read() or write() completes with operation_aborted and holds
// nothing; a cancelled waiter leaves the queue and whoever it held back is admitted. A
// grant that arrives just as the waiter is cancelled travels inside the wake-up, and is
// released if the waiter never resumes. Destroying the lock completes pending waits with
// operation_aborted; guards must not outlive the lock.
class RwLock {
 public:
  struct Core;

  // Shared access until destroyed or unlock(). Movable; may be released on any thread.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class RwLock;
    friend struct Core;
    explicit ReadGuard(Core* c) : core_(c) {}
    Core* core_ = nullptr;
  };

  // Exclusive access until destroyed or unlock(). Movable; may be released on any thread.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class RwLock;
    friend struct Core;
    explicit WriteGuard(Core* c) : core_(c) {}
    Core* core_ = nullptr;
  };

  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Never wait; fail when the lock cannot be had at once or somebody is queued.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // The lock must outlive the returned awaitables and their guards.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace oriel_core::sync
