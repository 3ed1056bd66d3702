// The connection core's own parts: its construction, the node send, the shutdown signals
// and the message-processing semaphore.

#include "client/connection_core.hpp"
#include "handlers/offline_resume_port.hpp"
#include "prekeys/offline_delivery_port.hpp"

#include <spdlog/spdlog.h>

#include "oriel/client/client_parts.hpp"
#include "message/receive_state_port.hpp"
#include "oriel_core/log.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;

ConnectionCore::ConnectionCore(ClientParts& parts)
    : runtime_(std::move(parts.runtime)),
      persistence_(std::move(parts.persistence_manager)),
      transport_factory_(std::move(parts.transport_factory)),
      http_client_(parts.http_client),
      client_triple_(parts.client_triple),
      version_settings_(std::move(parts.version_settings)),
      unique_id_(request::RequestUtils::random_prefix()),
      fields_(persistence_, state_.force_xx),
      intake_(*this, StanzaIntake::Parts{.router = router_,
                                         .ports = ports_,
                                         .event_bus = event_bus_,
                                         .iq_waiters = iq_waiters_,
                                         .acks = acks_,
                                         .raw_node_events = parts.raw_node_events}),
      keepalive_(*this, Keepalive::Settings{.sent_message_retention_secs = parts.cache_config.sent_message_retention_secs,
                                            .msg_secret_policy = parts.cache_config.msg_secret_policy}) {}

ConnectionCore::~ConnectionCore() { signal_shutdown_sync(); }

void ConnectionCore::set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

void ConnectionCore::attach(const ClientPorts& ports, std::vector<ConnectionScopedPort*> scoped) {
  ports_ = ports;
  offline_resume_ = ports_.slot<handlers::OfflineResumePort>().shared();
  scoped_ = std::move(scoped);
}

asio::awaitable<ConnectionCore::IqResult> ConnectionCore::send_iq_then(request::InfoQuery query,
                                                                       std::move_only_function<void()> then) {
  auto self = shared_from_this();
  std::string id = query.id ? *query.id : generate_request_id();
  const oriel_core::Duration timeout = query.effective_timeout();
  oriel_binary::Node node = request::RequestUtils(unique_id_, request_counter_).build_iq_node(std::move(query), std::move(id));
  co_return co_await send_iq_node_then(std::move(self), std::move(node), timeout, std::move(then));
}

asio::awaitable<void> ConnectionCore::finish_offline_delivery(std::int32_t count) {
  auto self = shared_from_this();
  auto alive = keep_alive();
  if (!alive) co_return;
  co_await ports_.slot<prekeys::OfflineDeliveryPort>()->complete(count);
  // Whatever ends offline delivery, the login's offline wait is woken after it.
  state_.offline_sync_event.notify_waiters();
}

void ConnectionCore::on_offline_stanza_arrived(std::uint64_t remaining) {
  offline_resume_->on_offline_stanza_arrived(remaining);
}

void ConnectionCore::update_server_time_offset(const oriel_binary::NodeRef& node) {
  unified_session_->update_server_time_offset(node);
}

namespace {

asio::awaitable<void> disconnect_transport(std::shared_ptr<oriel_core::net::Transport> transport) {
  co_await transport->disconnect();
}

}  // namespace

void ConnectionCore::end_connection(bool close) {
  if (close) {
    if (auto transport = fields_.transport()) runtime_->spawn_detached(disconnect_transport(std::move(transport)));
  }
  {
    std::lock_guard lk(connection_shutdown_m_);
    connection_shutdown_.notify();
  }
  // Ends every IQ wait of this connection (after the flag is set: a waiter registered
  // after this close sees the flag). Participant-hash waiters stay for acks still queued.
  iq_waiters_.drop_iq_waiters();
  state_.connection_state_event.notify_waiters();
}

// ---- Sending ----

asio::awaitable<std::expected<void, ClientError>> ConnectionCore::send_node(Node node) {
  auto self = shared_from_this();
  auto sent = co_await socket::send_node(frame_writer(), std::move(node));
  if (!sent) co_return std::unexpected(client_error_from_send(sent.error()));
  co_return std::expected<void, ClientError>();
}

asio::awaitable<std::expected<void, ClientError>> ConnectionCore::send_raw_bytes(std::vector<std::uint8_t> payload) {
  auto self = shared_from_this();
  auto sent = co_await socket::send_raw_bytes(frame_writer(), std::move(payload));
  if (!sent) co_return std::unexpected(client_error_from_send(sent.error()));
  co_return std::expected<void, ClientError>();
}

// ---- Signals ----

oriel_core::runtime::ShutdownSignal ConnectionCore::connection_shutdown_signal() const {
  std::lock_guard lk(connection_shutdown_m_);
  return connection_shutdown_.signal();
}

bool ConnectionCore::is_terminal() const {
  if (shutdown_.signal().is_fired()) return true;
  if (state_.auto_reconnect.load()) return false;
  return state_.expected_disconnect.load() ||
         (!state_.is_running.load() && !state_.socket_ready.load(std::memory_order_acquire));
}

void ConnectionCore::signal_shutdown_sync() {
  state_.expected_disconnect.store(true);
  state_.is_running.store(false);
  shutdown_.notify();
  state_.connection_state_event.notify_waiters();
  end_connection(false);
}

// ---- Semaphore ----

void ConnectionCore::swap_message_semaphore(std::size_t permits) {
  auto fresh = std::make_shared<oriel_core::sync::Semaphore>(permits);
  std::lock_guard lk(semaphore_m_);
  message_semaphore_ = std::move(fresh);
  message_semaphore_generation_.fetch_add(1);
}

asio::awaitable<oriel_core::sync::Semaphore::Permit> ConnectionCore::acquire_message_processing_permit() {
  auto self = shared_from_this();
  for (;;) {
    std::uint64_t gen = 0;
    std::shared_ptr<oriel_core::sync::Semaphore> sem;
    {
      std::lock_guard lk(semaphore_m_);
      gen = message_semaphore_generation_.load();
      sem = message_semaphore_;
    }
    std::optional<oriel_core::sync::Semaphore::Permit> permit =
        oriel_core::sync::Semaphore::try_acquire_owned(sem);
    if (!permit) {
      auto first = co_await oriel_core::runtime::timeout(*runtime_, oriel_core::Duration::from_secs(10),
                                                        oriel_core::sync::Semaphore::acquire_owned(sem));
      if (first) {
        permit.emplace(std::move(*first));
      } else {
        oriel_core::log::logger("oriel::client::node_io")
            ->warn(
                "Message-processing permit not acquired after 10s (drain_active={}); a stanza worker or drain "
                "flush may be stalled",
                ports_.slot<message::ReceiveStatePort>()->inbound_drain_active());
        permit.emplace(co_await oriel_core::sync::Semaphore::acquire_owned(sem));
      }
    }
    if (gen == message_semaphore_generation_.load()) co_return std::move(*permit);
  }
}

// ---- Accessors ----

void ConnectionCore::set_saver_handle(oriel_core::runtime::AbortHandle handle) {
  std::lock_guard lk(saver_m_);
  if (!saver_handle_) saver_handle_.emplace(std::move(handle));
}

std::optional<Jid> ConnectionCore::pn() const { return persistence_->get_device_snapshot()->device.pn; }
std::optional<Jid> ConnectionCore::lid() const { return persistence_->get_device_snapshot()->device.lid; }

}  // namespace oriel::client
