#pragma once

// SignalFlushController: when and how the Signal store cache reaches the store, and the
// two registries of per-peer session locks and per-group distribution locks. The client
// owns one (std::shared_ptr) and forwards to it, one line each:
//   Client::flush_signal_cache                 -> flush_signal_cache
//   Client::flush_signal_cache_batch_safe      -> flush_signal_cache_batch_safe
//   Client::flush_signal_cache_batch_safe_logged -> flush_signal_cache_batch_safe_logged
//   Client::persist_signal_state_pre_wire      -> persist_signal_state_pre_wire
//   Client::schedule_signal_flush              -> schedule_signal_flush
//   Client::spawn_signal_flush_worker          -> spawn_signal_flush_worker
//   Client::session_lock_for                   -> session_lock_for
//   Client::group_distribution_lock            -> group_distribution_lock
// and hands it the client's self-weak reference with set_owner once assembled.
//
// Threads: every member may be called from any task. schedule_signal_flush is lock-free
// (a compare-and-swap loop on one word). The worker is a detached task on the runtime; it
// holds the controller and the owner only weakly between passes, so it keeps neither
// alive, and it takes signal_flush_mutex around each flush, which the connection clean-up
// also holds while it settles the inbound commits and clears the cache.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel/signal_store/maintenance_error.hpp"
#include "oriel/signal_store/signal_cache.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::signal_store {

// One error line: "Failed to flush signal cache ({label}): {error:?}", or with the detail
// "Failed to flush signal cache ({label} {detail}): {error:?}".
void log_signal_flush_error(std::string_view label, const std::optional<std::string>& detail,
                            const SignalMaintenanceError& error);

// What the controller needs of the receive pipeline's inbound commit batcher.
struct InboundCommitHooks {
  // Whether the batcher is active (offline drain). Null: never active.
  std::function<bool()> is_active;
  // Flushes the cache and commits the batched messages in one step, with a live owner;
  // answers whether the state is durable.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<void> owner)> flush_inbound_commits_under_permit;
};

class SignalFlushController : public std::enable_shared_from_this<SignalFlushController> {
 public:
  using SharedLock = std::shared_ptr<oriel_core::sync::Mutex>;

  struct Options {
    std::shared_ptr<oriel_core::runtime::Runtime> runtime;
    std::shared_ptr<SignalStoreCache> cache;
    std::shared_ptr<store::PersistenceManager> persistence;
    // The connection generation of the client (moved on by the connection clean-up). An
    // owner that keeps the counter itself passes a non-owning aliasing pointer to it; it
    // must then outlive the controller. Null: a counter of the controller's own.
    std::shared_ptr<std::atomic<std::uint64_t>> connection_generation;
    InboundCommitHooks inbound;
    std::uint64_t session_lock_capacity = cache_config::CacheConfig{}.session_locks_capacity;
    std::uint64_t group_lock_capacity = cache_config::CacheConfig{}.group_locks_capacity;
  };

  static std::shared_ptr<SignalFlushController> create(Options options);

  // Sets the owner's weak reference once (later calls are ignored). Until then no worker
  // starts and the inbound commit path is not entered.
  void set_owner(std::weak_ptr<void> owner);

  // Flushes into the backend of the current device record; a failure is wrapped under
  // "Failed to flush signal cache".
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> flush_signal_cache();
  // The plain flush, or through the inbound commit while the batcher is active.
  boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> flush_signal_cache_batch_safe();
  boost::asio::awaitable<void> flush_signal_cache_batch_safe_logged(std::string label, std::optional<std::string> detail);
  // Success only once every pre-wire session and sender key is stored; with nothing
  // pre-wire it schedules a background flush and succeeds at once. Callers send their
  // stanza only after success.
  boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> persist_signal_state_pre_wire();
  // Asks for a coalesced background flush for generation `g`; returns at once.
  void schedule_signal_flush(std::uint64_t g);
  // Starts the worker of generation `g` (used by schedule_signal_flush only).
  void spawn_signal_flush_worker(std::uint64_t g);

  // The session lock of `key` (made on first use; not locked). Never fails. `key` must
  // stay alive until the awaitable completes (as a cache lookup key).
  boost::asio::awaitable<SharedLock> session_lock_for(std::string_view key);
  // The group's lock, held: returns once the group is locked; the guard keeps the lock.
  boost::asio::awaitable<oriel_core::sync::Mutex::Guard> group_distribution_lock(oriel_binary::Jid group);

  oriel_core::sync::Mutex& signal_flush_mutex() { return flush_mutex_; }
  std::uint64_t signal_flush_state() const { return flush_state_.load(std::memory_order_acquire); }
  std::uint64_t current_generation() const { return generation_->load(std::memory_order_acquire); }
  const std::shared_ptr<SignalStoreCache>& cache() const { return options_.cache; }
  // Test seams: the registries.
  const portable_cache::PortableCache<std::string, SharedLock>& session_locks() const { return session_locks_; }
  const portable_cache::PortableCache<oriel_binary::Jid, SharedLock>& group_locks() const { return group_locks_; }

 private:
  explicit SignalFlushController(Options options);
  std::shared_ptr<void> owner() const;
  static boost::asio::awaitable<void> worker(std::weak_ptr<SignalFlushController> weak, std::uint64_t g);

  Options options_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::atomic<std::uint64_t> flush_state_{0};
  oriel_core::sync::Mutex flush_mutex_;
  mutable std::mutex owner_mutex_;
  std::optional<std::weak_ptr<void>> owner_;
  portable_cache::PortableCache<std::string, SharedLock> session_locks_;
  portable_cache::PortableCache<oriel_binary::Jid, SharedLock> group_locks_;
};

}  // namespace oriel::signal_store
