#pragma once

// The client's Signal store: the cache of sessions, identity keys and sender keys in front
// of the device's store, the adapters the Signal protocol reads and writes it through, and
// the flush controller with the per-address session locks and per-group distribution locks.
//
// Owns:      the cache, the adapters over it, the flush controller.
// Needs:     ClientContext (runtime, persistence manager, keep_alive for calls that outlive
//            their caller, the connection's generation counter) and the receive state port
//            (during the offline drain a flush goes through the receive pipeline's commit
//            batch, so no ratchet state lands ahead of the messages it decrypted).
// Provides:  the store, its locks and its flushes to sessions, LID mapping, devices, groups,
//            send, receive and retries; the connection's last flush at its teardown.
// Tasks:     the controller's flush worker (one per connection generation), holding the
//            client only while it flushes.
// Threads:   every call may come from any task; the cache and the controller guard
//            themselves. Built once by the client and never replaced.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel/signal_store/signal_cache.hpp"
#include "oriel/signal_store/signal_flush.hpp"
#include "oriel/signal_store/signal_state_port.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/service_names.hpp"

namespace oriel::message {
class ReceiveStatePort;
}  // namespace oriel::message

namespace oriel::signal_store {

class SignalStoreService final : public SignalStatePort {
 public:
  using Provides = client::Provides<SignalStatePort>;

  using SharedLock = SignalFlushController::SharedLock;

  // The controller's owner is the client (weakly, through the context's keep_alive); its
  // worker ends with the connection generation the counter holds.
  SignalStoreService(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                     client::PortRef<message::ReceiveStatePort> receive_state);
  SignalStoreService(const SignalStoreService&) = delete;
  SignalStoreService& operator=(const SignalStoreService&) = delete;

  // ---- SignalStatePort ----
  boost::asio::awaitable<void> end_connection_state(bool drop_unsaved) override;

  const std::shared_ptr<SignalStoreCache>& cache() const { return cache_; }
  const SignalProtocolStoreAdapter& stores() const { return *stores_; }
  const std::shared_ptr<SignalFlushController>& controller() const { return flush_; }
  // Taken around each flush and by the teardown while it settles and clears the cache.
  oriel_core::sync::Mutex& flush_mutex() { return flush_->signal_flush_mutex(); }

  // The controller's flushes (see signal_flush.hpp for each contract); each keeps the
  // client alive while it runs.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> flush_signal_cache();
  boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> flush_signal_cache_batch_safe();
  boost::asio::awaitable<void> flush_signal_cache_batch_safe_logged(std::string label,
                                                                    std::optional<std::string> detail = std::nullopt);
  boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> persist_signal_state_pre_wire();
  void schedule_signal_flush(std::uint64_t generation) { flush_->schedule_signal_flush(generation); }

  // The lock of one Signal address (made on first use, not locked; never evicted while held).
  boost::asio::awaitable<SharedLock> session_lock_for(std::string address);
  // The group's distribution lock, held until the guard is dropped.
  boost::asio::awaitable<oriel_core::sync::Mutex::Guard> group_distribution_lock(oriel_binary::Jid group);

  // The connection teardown's step: under the flush mutex, the connection's last flush,
  // then the cache is cleared (unflushed state is read again from the store). A failed
  // flush is logged and leaves the cache as it is.
  boost::asio::awaitable<void> flush_and_clear();

 private:
  client::ClientContext& ctx_;
  std::shared_ptr<SignalStoreCache> cache_;                 // set before start
  std::unique_ptr<SignalProtocolStoreAdapter> stores_;      // set before start
  std::shared_ptr<SignalFlushController> flush_;            // set before start
};

}  // namespace oriel::signal_store
