#pragma once

// SignalStorePort: the Signal store as its peers use it (sessions, LID mapping, devices,
// groups, tokens, send, receive, retries): the cache and the adapters the Signal protocol
// reads and writes it through, the flush controller and its flushes, the per-address
// session locks and the per-group distribution locks. Every call may come from any task.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/signal_store/adapters.hpp"
#include "oriel/signal_store/signal_cache.hpp"
#include "oriel/signal_store/signal_flush.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::signal_store {

class SignalStorePort {
 public:
  using SharedLock = SignalFlushController::SharedLock;

  virtual ~SignalStorePort() = default;

  virtual const std::shared_ptr<SignalStoreCache>& cache() const = 0;
  virtual const SignalProtocolStoreAdapter& stores() const = 0;
  virtual const std::shared_ptr<SignalFlushController>& controller() const = 0;
  // Taken around each flush and by the teardown while it settles and clears the cache.
  virtual oriel_core::sync::Mutex& flush_mutex() = 0;

  // The controller's flushes (see signal_flush.hpp for each contract); each keeps the
  // client alive while it runs.
  virtual boost::asio::awaitable<std::expected<void, oriel_core::Error>> flush_signal_cache() = 0;
  virtual boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> flush_signal_cache_batch_safe() = 0;
  // The batch-safe flush, its failure logged under `label` (and `detail`).
  virtual boost::asio::awaitable<void> flush_signal_cache_batch_safe_logged(
      std::string label, std::optional<std::string> detail = std::nullopt) = 0;
  virtual boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> persist_signal_state_pre_wire() = 0;
  virtual void schedule_signal_flush(std::uint64_t generation) = 0;

  // The lock of one Signal address (made on first use, not locked; never evicted while held).
  virtual boost::asio::awaitable<SharedLock> session_lock_for(std::string address) = 0;
  // The group's distribution lock, held until the guard is dropped.
  virtual boost::asio::awaitable<oriel_core::sync::Mutex::Guard> group_distribution_lock(oriel_binary::Jid group) = 0;
};

}  // namespace oriel::signal_store
