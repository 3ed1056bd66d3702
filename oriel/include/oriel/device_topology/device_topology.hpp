#pragma once

// DeviceTopology: the version of everything the client knows about users' device lists
// and LID / phone-number pairs. Every recorded change advances a 64-bit generation by one
// and logs the user keys it touched in a fixed ring of the last 256 keys, so a holder of a
// result computed at generation g can ask cheaply whether any of its keys changed since.
// It also carries the registry lock that serialises every writer of device-list state.
//
// Lock order: the LID-PN mutation lock, then the registry lock, then the log mutex (taken
// only inside record_change, record_registry and unchanged_for, never across a wait).
//
// Threads: any task on any thread. `current` is one acquire load; the log operations are
// short and never suspend. One topology per client, shared by reference count with the
// caches that record into it; the registry guard must not outlive the topology.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/sync/mutex.hpp"

namespace oriel::device_topology {

// The last 256 changed user keys with the generation of each change, oldest first. Its
// storage is allocated once, at construction; a slot's string keeps its buffer when the
// slot is reused. Not synchronised: DeviceTopology guards it.
class TopologyLog {
 public:
  static constexpr std::size_t kCapacity = 256;

  struct Entry {
    std::uint64_t generation = 0;
    std::string key;
  };

  TopologyLog();

  // Appends (generation, copy of key) as the newest entry; when full, the oldest goes
  // first and `floor` becomes its generation.
  void append(std::uint64_t generation, std::string_view key);
  // The generation of the entry most recently evicted (0 before the first eviction).
  std::uint64_t floor() const { return floor_; }
  std::size_t size() const { return size_; }
  // The i-th entry, oldest first (i < size()).
  const Entry& at(std::size_t i) const { return slots_[(head_ + i) % kCapacity]; }

 private:
  std::unique_ptr<Entry[]> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t floor_ = 0;
};

class DeviceTopology {
 public:
  // Proof that the holder has the registry lock; releases it when destroyed. Only
  // lock_registry makes one, so an operation that takes a `const RegistryGuard&` can be
  // called only under the lock.
  class RegistryGuard {
   public:
    RegistryGuard(RegistryGuard&&) noexcept = default;
    RegistryGuard& operator=(RegistryGuard&&) noexcept = default;
    // Releases the lock now, waking one waiter.
    void unlock() { guard_.unlock(); }

   private:
    friend class DeviceTopology;
    explicit RegistryGuard(oriel_core::sync::Mutex::Guard g) : guard_(std::move(g)) {}
    oriel_core::sync::Mutex::Guard guard_;
  };

  // A new topology: lock free, generation 0, empty log, floor 0.
  static std::shared_ptr<DeviceTopology> create();

  DeviceTopology(const DeviceTopology&) = delete;
  DeviceTopology& operator=(const DeviceTopology&) = delete;

  // The generation, read without a lock (acquire).
  std::uint64_t current() const noexcept { return generation_.load(std::memory_order_acquire); }

  // Completes with the registry lock (first come, first served). Cancelled while waiting:
  // completes with operation_aborted holding nothing. The topology must outlive the
  // awaitable and the guard.
  boost::asio::awaitable<RegistryGuard> lock_registry();

  // One change covering `keys`, in order: every key is appended under the generation
  // current + 1, which is published (release) after the last one is in the log. Any number
  // of keys, repeats included.
  void record_change(std::span<const std::string_view> keys);
  void record_change(std::initializer_list<std::string_view> keys) {
    record_change(std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  // The same, for registry writers, who must hold the lock.
  void record_registry(const RegistryGuard&, std::span<const std::string_view> keys) { record_change(keys); }
  void record_registry(const RegistryGuard& g, std::initializer_list<std::string_view> keys) {
    record_registry(g, std::span<const std::string_view>(keys.begin(), keys.size()));
  }

  // True when no key that `concerns` accepts was recorded after `generation`. False as
  // soon as the log may have lost such a change (its floor is above `generation`).
  // `concerns` is called under the log mutex and must not call back into the topology.
  template <class Concerns>
  bool unchanged_for(std::uint64_t generation, Concerns&& concerns) const {
    std::lock_guard lock(log_mutex_);
    if (log_.floor() > generation) return false;
    const std::size_t n = log_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& e = log_.at(i);
      if (e.generation <= generation) continue;
      if (concerns(std::string_view(e.key))) return false;
    }
    return true;
  }

  // Test and diagnostic seams: the floor and a copy of the log, oldest first.
  std::uint64_t floor() const;
  std::vector<TopologyLog::Entry> log_snapshot() const;

 private:
  DeviceTopology() = default;

  oriel_core::sync::Mutex registry_lock_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex log_mutex_;
  TopologyLog log_;
};

using RegistryGuard = DeviceTopology::RegistryGuard;

}  // namespace oriel::device_topology
