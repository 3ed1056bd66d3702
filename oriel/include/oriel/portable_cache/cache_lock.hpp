#pragma once

// The reader-writer lock of one cache: oriel_core's async RwLock with a lock-free read
// path in front of it. A reader announces itself in a per-thread slot (one cache line
// each) and proceeds unless a writer has declared itself, so readers on different threads
// share no written memory. A writer takes the RwLock (async, in arrival order), declares
// itself, and then waits for the announced readers to leave.
//
// Rule that makes the writer's wait short: a read taken with try_read_fast is released
// before its holder next suspends (every read section of the cache is plain in-memory
// work), so the writer only ever waits for readers running right now on other threads.
// Readers that find a writer declared go to the RwLock and queue behind it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/sync/rw_lock.hpp"

namespace oriel::portable_cache {

class CacheLock {
 public:
  static constexpr std::size_t kSlots = 16;

  // Shared access; released when destroyed or by unlock(). Movable.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)), slow_(std::move(o.slow_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        slot_ = std::exchange(o.slot_, nullptr);
        slow_ = std::move(o.slow_);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (auto* s = std::exchange(slot_, nullptr)) s->fetch_sub(1, std::memory_order_release);
      slow_.unlock();
    }

   private:
    friend class CacheLock;
    explicit ReadGuard(std::atomic<std::int64_t>* slot) : slot_(slot) {}
    explicit ReadGuard(oriel_core::sync::RwLock::ReadGuard g) : slow_(std::move(g)) {}
    std::atomic<std::int64_t>* slot_ = nullptr;
    oriel_core::sync::RwLock::ReadGuard slow_;
  };

  // Exclusive access; released when destroyed or by unlock(). Movable.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), inner_(std::move(o.inner_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
        inner_ = std::move(o.inner_);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (auto* l = std::exchange(lock_, nullptr)) l->writer_.store(false, std::memory_order_release);
      inner_.unlock();
    }

   private:
    friend class CacheLock;
    WriteGuard(CacheLock* l, oriel_core::sync::RwLock::WriteGuard g) : lock_(l), inner_(std::move(g)) {}
    CacheLock* lock_ = nullptr;
    oriel_core::sync::RwLock::WriteGuard inner_;
  };

  CacheLock() = default;
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  // A read without waiting, or none while a writer is declared. Release it before the
  // holder suspends.
  std::optional<ReadGuard> try_read_fast() noexcept {
    auto* slot = &slots_[thread_slot()].readers;
    slot->fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return ReadGuard(slot);
    slot->fetch_sub(1, std::memory_order_release);
    return std::nullopt;
  }

  // Shared access through the RwLock (waits behind the declared writer). The lock must
  // outlive the awaitable and the guard. Cancellation: completes with operation_aborted
  // holding nothing.
  boost::asio::awaitable<ReadGuard> read_slow();
  // A fast read if one can be had, else read_slow.
  boost::asio::awaitable<ReadGuard> read();
  // Exclusive access. Same lifetime and cancellation rules as read_slow.
  boost::asio::awaitable<WriteGuard> write();

 private:
  struct alignas(64) Slot {
    std::atomic<std::int64_t> readers{0};
  };
  static std::size_t thread_slot() noexcept;
  void wait_for_readers() noexcept;

  oriel_core::sync::RwLock rw_;
  alignas(64) std::atomic<bool> writer_{false};
  Slot slots_[kSlots];
};

}  // namespace oriel::portable_cache
