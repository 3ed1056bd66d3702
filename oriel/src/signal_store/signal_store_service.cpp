// The client's Signal store: its assembly and the forwards to the flush controller.

#include "oriel/signal_store/signal_store_service.hpp"

#include "oriel/service/inbound_drain_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"

namespace oriel::signal_store {

namespace asio = boost::asio;

SignalStoreService::SignalStoreService(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                                       client::PortRef<client::InboundDrainPort> drain)
    : ctx_(ctx), cache_(SignalStoreCache::with_max_entries(SignalStoreCache::kDefaultMaxEntries)) {
  stores_ = std::make_unique<SignalProtocolStoreAdapter>(
      AdapterHandles{ctx_.persistence_manager()->device(), cache_, nullptr});
  SignalFlushController::Options o;
  o.runtime = ctx_.runtime();
  o.cache = cache_;
  o.persistence = ctx_.persistence_manager();
  // Held with the connection core, which keeps the counter.
  auto cells = ctx_.connection().shared_state();
  o.connection_generation = std::shared_ptr<std::atomic<std::uint64_t>>(cells, &cells->connection_generation);
  // While the offline drain batches commits, a flush goes through the batch's commit so that
  // no ratchet state reaches the store ahead of the messages it decrypted.
  const client::PortSlot<client::InboundDrainPort>* batch = &drain;
  o.inbound.is_active = [batch] { return (*batch)->drain_batching(); };
  o.inbound.flush_inbound_commits_under_permit = [batch](std::shared_ptr<void>) -> asio::awaitable<bool> {
    co_return co_await (*batch)->flush_inbound_commits();
  };
  o.session_lock_capacity = config.session_locks_capacity;
  o.group_lock_capacity = config.group_locks_capacity;
  flush_ = SignalFlushController::create(std::move(o));
  flush_->set_owner(std::weak_ptr<void>(std::const_pointer_cast<void>(ctx_.keep_alive())));
}

asio::awaitable<void> SignalStoreService::end_connection_state(bool drop_unsaved) {
  auto alive = ctx_.keep_alive();
  if (drop_unsaved) {
    co_await cache_->clear();
  } else {
    // The connection's last Signal flush; the cache is cleared only once it is stored.
    co_await flush_and_clear();
  }
}

asio::awaitable<std::expected<void, oriel_core::Error>> SignalStoreService::flush_signal_cache() {
  auto alive = ctx_.keep_alive();
  co_return co_await flush_->flush_signal_cache();
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> SignalStoreService::flush_signal_cache_batch_safe() {
  auto alive = ctx_.keep_alive();
  co_return co_await flush_->flush_signal_cache_batch_safe();
}

asio::awaitable<void> SignalStoreService::flush_signal_cache_batch_safe_logged(std::string label,
                                                                               std::optional<std::string> detail) {
  auto alive = ctx_.keep_alive();
  co_await flush_->flush_signal_cache_batch_safe_logged(std::move(label), std::move(detail));
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> SignalStoreService::persist_signal_state_pre_wire() {
  auto alive = ctx_.keep_alive();
  co_return co_await flush_->persist_signal_state_pre_wire();
}

asio::awaitable<SignalStoreService::SharedLock> SignalStoreService::session_lock_for(std::string address) {
  auto alive = ctx_.keep_alive();
  co_return co_await flush_->session_lock_for(address);
}

asio::awaitable<oriel_core::sync::Mutex::Guard> SignalStoreService::group_distribution_lock(oriel_binary::Jid group) {
  auto alive = ctx_.keep_alive();
  co_return co_await flush_->group_distribution_lock(std::move(group));
}

asio::awaitable<void> SignalStoreService::flush_and_clear() {
  auto alive = ctx_.keep_alive();
  auto held = co_await flush_->signal_flush_mutex().lock();
  auto flushed = co_await flush_->flush_signal_cache_batch_safe();
  if (!flushed) {
    log_signal_flush_error("connection cleanup", std::nullopt, flushed.error());
    co_return;
  }
  co_await cache_->clear_after_flush();
}

}  // namespace oriel::signal_store
