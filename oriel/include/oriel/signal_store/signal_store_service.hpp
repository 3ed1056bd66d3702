#pragma once

// The client's Signal store: the cache of sessions, identity keys and sender keys in front
// of the device's store, the adapters the Signal protocol reads and writes it through, and
// the flush controller with the per-address session locks and per-group distribution locks.
//
// Owns:      the cache, the adapters over it, the flush controller.
// Needs:     ClientContext (runtime, persistence manager, keep_alive for calls that outlive
//            their caller, the connection's generation counter) and the drain port
//            (during the offline drain a flush goes through the receive pipeline's commit
//            batch, so no ratchet state lands ahead of the messages it decrypted).
// Provides:  SignalStorePort (the store, its locks and its flushes, to sessions, LID
//            mapping, devices, groups, send, receive and retries); SignalStatePort (the
//            connection's last flush at its teardown, for the core).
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
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client
namespace oriel::signal_store {
class SignalStorePort;
}  // namespace oriel::signal_store

namespace oriel::client {
class InboundDrainPort;
}  // namespace oriel::client

namespace oriel::signal_store {

class SignalStoreService final : public SignalStorePort, public SignalStatePort {
 public:
  using Provides = client::Provides<SignalStorePort, SignalStatePort>;

  // The controller's owner is the client (weakly, through the context's keep_alive); its
  // worker ends with the connection generation the counter holds.
  SignalStoreService(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                     client::PortRef<client::InboundDrainPort> drain);
  SignalStoreService(const SignalStoreService&) = delete;
  SignalStoreService& operator=(const SignalStoreService&) = delete;

  // ---- SignalStatePort ----
  boost::asio::awaitable<void> end_connection_state(bool drop_unsaved) override;

  // ---- SignalStorePort ----
  const std::shared_ptr<SignalStoreCache>& cache() const override { return cache_; }
  const SignalProtocolStoreAdapter& stores() const override { return *stores_; }
  const std::shared_ptr<SignalFlushController>& controller() const override { return flush_; }
  oriel_core::sync::Mutex& flush_mutex() override { return flush_->signal_flush_mutex(); }
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> flush_signal_cache() override;
  boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> flush_signal_cache_batch_safe() override;
  boost::asio::awaitable<void> flush_signal_cache_batch_safe_logged(
      std::string label, std::optional<std::string> detail = std::nullopt) override;
  boost::asio::awaitable<std::expected<void, SignalMaintenanceError>> persist_signal_state_pre_wire() override;
  void schedule_signal_flush(std::uint64_t generation) override { flush_->schedule_signal_flush(generation); }
  boost::asio::awaitable<SharedLock> session_lock_for(std::string address) override;
  boost::asio::awaitable<oriel_core::sync::Mutex::Guard> group_distribution_lock(oriel_binary::Jid group) override;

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
