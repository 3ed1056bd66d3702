// The client's Signal store: the cache, its adapters and the flush controller, and the
// one-line forwards to the controller.

#include "oriel/client/client.hpp"
#include "message/receive_state_port.hpp"
#include "oriel/message/receive_pipeline.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using signal_store::SignalMaintenanceError;

void Client::wire_signal_store() {
  signal_cache_ = signal_store::SignalStoreCache::with_max_entries(signal_store::SignalStoreCache::kDefaultMaxEntries);
  signal_stores_ = std::make_unique<signal_store::SignalProtocolStoreAdapter>(
      signal_store::AdapterHandles{persistence_->device(), signal_cache_, nullptr});

  signal_store::SignalFlushController::Options o;
  o.runtime = runtime_;
  o.cache = signal_cache_;
  o.persistence = persistence_;
  // Non-owning: the counter is a member of this client, which owns the controller; the
  // controller's worker holds the client while it reads the counter.
  o.connection_generation = std::shared_ptr<std::atomic<std::uint64_t>>(std::shared_ptr<void>(), &connection_generation);
  // While the offline drain batches commits, a flush goes through the batch's commit so that
  // no ratchet state reaches the store ahead of the messages it decrypted.
  o.inbound.is_active = [weak = weak_from_this()] {
    auto client = weak.lock();
    return client && client->receive_pipeline()->batcher().is_active();
  };
  o.inbound.flush_inbound_commits_under_permit = [](std::shared_ptr<void> owner) -> asio::awaitable<bool> {
    auto client = std::static_pointer_cast<Client>(std::move(owner));
    co_return co_await client->ports_.receive_state->flush_inbound_commits();
  };
  o.session_lock_capacity = cache_config_.session_locks_capacity;
  o.group_lock_capacity = cache_config_.group_locks_capacity;
  signal_flush_ = signal_store::SignalFlushController::create(std::move(o));
  signal_flush_->set_owner(std::weak_ptr<void>(weak_from_this()));
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::flush_signal_cache() {
  auto self = shared_from_this();
  co_return co_await signal_flush_->flush_signal_cache();
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> Client::flush_signal_cache_batch_safe() {
  auto self = shared_from_this();
  co_return co_await signal_flush_->flush_signal_cache_batch_safe();
}

asio::awaitable<void> Client::flush_signal_cache_batch_safe_logged(std::string label, std::optional<std::string> detail) {
  auto self = shared_from_this();
  co_await signal_flush_->flush_signal_cache_batch_safe_logged(std::move(label), std::move(detail));
}

asio::awaitable<std::expected<void, SignalMaintenanceError>> Client::persist_signal_state_pre_wire() {
  auto self = shared_from_this();
  co_return co_await signal_flush_->persist_signal_state_pre_wire();
}

void Client::schedule_signal_flush(std::uint64_t generation) { signal_flush_->schedule_signal_flush(generation); }

void Client::spawn_signal_flush_worker(std::uint64_t generation) { signal_flush_->spawn_signal_flush_worker(generation); }

asio::awaitable<Client::SignalLock> Client::session_lock_for(std::string address) {
  auto self = shared_from_this();
  co_return co_await signal_flush_->session_lock_for(address);
}

asio::awaitable<oriel_core::sync::Mutex::Guard> Client::group_distribution_lock(oriel_binary::Jid group) {
  auto self = shared_from_this();
  co_return co_await signal_flush_->group_distribution_lock(std::move(group));
}

asio::awaitable<std::expected<std::shared_ptr<socket::NoiseSocket>, ClientError>> Client::get_noise_socket() {
  std::shared_ptr<socket::NoiseSocket> socket;
  {
    std::lock_guard lk(slots_m_);
    socket = socket_;
  }
  if (!socket) co_return std::unexpected(ClientError::not_connected());
  co_return socket;
}

asio::awaitable<void> Client::flush_and_clear_signal_cache() {
  auto self = shared_from_this();
  auto held = co_await signal_flush_->signal_flush_mutex().lock();
  auto flushed = co_await signal_flush_->flush_signal_cache_batch_safe();
  if (!flushed) {
    signal_store::log_signal_flush_error("connection cleanup", std::nullopt, flushed.error());
    co_return;
  }
  co_await signal_cache_->clear_after_flush();
}

}  // namespace oriel::client
