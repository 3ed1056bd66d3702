#pragma once

// The owner of the account's device record for the whole life of a client. It loads the
// record (or has the store create it), hands out immutable snapshots to readers, applies
// changes one at a time, remembers that the record is dirty and writes it back through
// DeviceStore::save: on request (flush) and from a background saver task.
//
// Threads: every member may be used from any thread. A change takes the record's async
// write lock, then swaps the snapshot slot (an atomic shared pointer, never waited on).
// Saves are serialised by an async mutex and each writes the newest record at the moment
// it starts, so an older state never lands after a newer one.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "oriel/store/commands.hpp"
#include "oriel/store/device.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/sync/notify.hpp"
#include "oriel_core/sync/rw_lock.hpp"

namespace oriel::store {

// The device record bound to the backend that holds its pre-key and session tables.
struct BoundDevice {
  Device device;
  std::shared_ptr<Backend> backend;
};

// A shared BoundDevice under an async reader-writer lock. Copies share the record and the
// lock. Guards keep the shared state alive, so they may outlive every handle.
class DeviceRwLockWrapper {
  struct Inner {
    oriel_core::sync::RwLock lock;
    BoundDevice value;
  };

 public:
  class ReadGuard {
   public:
    const BoundDevice& operator*() const { return inner_->value; }
    const BoundDevice* operator->() const { return &inner_->value; }
    void unlock() { guard_.unlock(); }

   private:
    friend class DeviceRwLockWrapper;
    ReadGuard(std::shared_ptr<Inner> inner, oriel_core::sync::RwLock::ReadGuard g)
        : inner_(std::move(inner)), guard_(std::move(g)) {}
    std::shared_ptr<Inner> inner_;  // declared first: destroyed after the guard
    oriel_core::sync::RwLock::ReadGuard guard_;
  };
  class WriteGuard {
   public:
    BoundDevice& operator*() const { return inner_->value; }
    BoundDevice* operator->() const { return &inner_->value; }
    void unlock() { guard_.unlock(); }

   private:
    friend class DeviceRwLockWrapper;
    WriteGuard(std::shared_ptr<Inner> inner, oriel_core::sync::RwLock::WriteGuard g)
        : inner_(std::move(inner)), guard_(std::move(g)) {}
    std::shared_ptr<Inner> inner_;
    oriel_core::sync::RwLock::WriteGuard guard_;
  };

  explicit DeviceRwLockWrapper(BoundDevice device);

  // Completes with shared access. Cancellation: completes with operation_aborted, holding
  // nothing.
  boost::asio::awaitable<ReadGuard> read() const;
  // Completes with exclusive access; waits for every reader and writer before it.
  boost::asio::awaitable<WriteGuard> write() const;
  // Exclusive access when it can be had at once (nobody holds or waits for the lock).
  std::optional<WriteGuard> try_write() const;

 private:
  std::shared_ptr<Inner> inner_;
};

class PersistenceManager : public std::enable_shared_from_this<PersistenceManager> {
 public:
  struct Options {
    // Runs the bounded store calls; the process's DefaultRuntime when null.
    std::shared_ptr<oriel_core::runtime::Runtime> runtime;
    // How long one store call may take before it counts as failed.
    oriel_core::Duration store_timeout = oriel_core::Duration::from_secs(60);
  };

  // Loads the account's record, first having the store create the row when it does not
  // exist; starts from a fresh record when the store has no data yet. A store error, a
  // store call that does not answer within the time limit, or a loaded record whose keys
  // do not belong together ends it with that error; nothing is built.
  static boost::asio::awaitable<StoreResult<std::shared_ptr<PersistenceManager>>> create(
      std::shared_ptr<Backend> backend);
  static boost::asio::awaitable<StoreResult<std::shared_ptr<PersistenceManager>>> create(
      std::shared_ptr<Backend> backend, Options options);

  PersistenceManager(const PersistenceManager&) = delete;
  PersistenceManager& operator=(const PersistenceManager&) = delete;
  ~PersistenceManager();

  // Applies one command under the record's write lock, marks the record dirty, publishes
  // a new snapshot and wakes the saver. Cancelled before the lock is had, nothing changes.
  // The manager must be alive when the awaitable is first resumed; it is kept alive after.
  boost::asio::awaitable<void> process_command(DeviceCommand command);

  // The same steps with a caller-supplied change `change(Device&)`; returns its result.
  // `change` runs under the write lock and must not await.
  template <class F>
  requires std::invocable<F&, Device&> boost::asio::awaitable<std::invoke_result_t<F&, Device&>> modify_device(
      F change) {
    using R = std::invoke_result_t<F&, Device&>;
    auto self = shared_from_this();
    auto guard = co_await device_.write();
    if constexpr (std::is_void_v<R>) {
      change(guard->device);
      commit_locked(*guard);
      guard.unlock();
      change_event_->notify_one();
    } else {
      R result = change(guard->device);
      commit_locked(*guard);
      guard.unlock();
      change_event_->notify_one();
      co_return result;
    }
  }

  // The current snapshot: one atomic pointer load and a reference count increment. Never
  // changes once handed out. Callable from any thread, also outside a task.
  std::shared_ptr<const BoundDevice> get_device_snapshot() const;

  // Saves the record when it is dirty; success at once when it is clean. Waits for a save
  // in flight first, so a success means every change made before the call is stored. A
  // failed save, or one (or the wait for an earlier one) that exceeds the store time
  // limit, leaves the record dirty for the next attempt and returns the StoreError.
  StoreTask<void> flush();
  StoreTask<void> save_to_disk();

  // Starts the saver task: it flushes once, then after every change, every `interval` and
  // once more when `shutdown` fires (then ends). It holds the manager only weakly and ends
  // when the manager is gone. After 10 consecutive failed saves it sets saver_halted(),
  // logs an error and ends; changes then stay in memory until someone calls flush.
  oriel_core::runtime::AbortHandle run_background_saver(std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                        oriel_core::Duration interval,
                                                        std::optional<oriel_core::runtime::ShutdownSignal> shutdown);

  // Forwarded unchanged to the ProtocolStore.
  StoreTask<std::vector<std::pair<std::string, bool>>> get_sender_key_devices(std::string group);
  StoreTask<void> set_sender_key_status(std::string group, std::vector<std::pair<std::string, bool>> entries);

  // Whether the record changed since the last successful save.
  bool is_dirty() const { return dirty_->load(std::memory_order_acquire); }
  // Whether the saver gave up after repeated failures.
  bool saver_halted() const { return saver_halted_->load(std::memory_order_acquire); }
  const DeviceRwLockWrapper& device() const { return device_; }
  const std::shared_ptr<Backend>& backend() const { return backend_; }

  // The change step shared by every writer: dirty mark and new snapshot, both in place
  // before the write lock is released. Exposed for benchmarks; callers hold the write lock.
  void commit_locked(const BoundDevice& device);

 private:
  PersistenceManager(std::shared_ptr<Backend> backend, Device device, Options options);
  static boost::asio::awaitable<void> saver_loop(std::weak_ptr<PersistenceManager> weak,
                                                 std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                                 oriel_core::Duration interval,
                                                 oriel_core::runtime::ShutdownSignal shutdown);

  std::shared_ptr<Backend> backend_;
  DeviceRwLockWrapper device_;
  Options options_;
  std::shared_ptr<std::atomic<bool>> dirty_;
  std::shared_ptr<oriel_core::sync::Notify> change_event_;
  std::shared_ptr<std::atomic<bool>> saver_halted_;
  std::shared_ptr<oriel_core::sync::Mutex> save_mutex_;
  // Readers copy the pointer (one reference-count increment); writers swap it.
  std::atomic<std::shared_ptr<const BoundDevice>> snapshot_;
};

}  // namespace oriel::store
