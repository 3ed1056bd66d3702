// The client's Signal store: its assembly and the forwards to the flush controller.

#include "oriel/signal_store/signal_store_service.hpp"

#include "oriel/client/client_context.hpp"

namespace oriel::signal_store {

namespace asio = boost::asio;

SignalStoreService::SignalStoreService(client::ClientContext& ctx, const cache_config::CacheConfig& config,
                                       Wiring wiring)
    : ctx_(ctx), cache_(SignalStoreCache::with_max_entries(SignalStoreCache::kDefaultMaxEntries)) {
  stores_ = std::make_unique<SignalProtocolStoreAdapter>(
      AdapterHandles{ctx_.persistence_manager()->device(), cache_, nullptr});
  SignalFlushController::Options o;
  o.runtime = ctx_.runtime();
  o.cache = cache_;
  o.persistence = ctx_.persistence_manager();
  o.connection_generation = std::move(wiring.connection_generation);
  o.inbound = std::move(wiring.inbound);
  o.session_lock_capacity = config.session_locks_capacity;
  o.group_lock_capacity = config.group_locks_capacity;
  flush_ = SignalFlushController::create(std::move(o));
}

void SignalStoreService::set_owner(std::weak_ptr<void> owner) { flush_->set_owner(std::move(owner)); }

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
