// The connection core's own parts: its construction, the handshake's and the version
// lookup's fields, the node send, the shutdown signals, the message-processing semaphore
// and the node waiters.

#include "client/connection_core.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "handlers/offline_resume.hpp"

#include <spdlog/spdlog.h>

#include "node_log.hpp"
#include "oriel/client/client_parts.hpp"
#include "message/receive_state_port.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/codec/device.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;

namespace {

std::shared_ptr<spdlog::logger> send_log() { return oriel_core::log::logger("Client/Send"); }


oriel_noise::VerifiedCertChain to_verified(const store::CachedServerCertChain& c) {
  oriel_noise::VerifiedCertChain v;
  v.intermediate_key = c.intermediate.key;
  v.intermediate_not_before = c.intermediate.not_before;
  v.intermediate_not_after = c.intermediate.not_after;
  v.leaf_key = c.leaf.key;
  v.leaf_not_before = c.leaf.not_before;
  v.leaf_not_after = c.leaf.not_after;
  return v;
}

store::CachedServerCertChain to_cached(const oriel_noise::VerifiedCertChain& v) {
  store::CachedServerCertChain c;
  c.intermediate.key = v.intermediate_key;
  c.intermediate.not_before = v.intermediate_not_before;
  c.intermediate.not_after = v.intermediate_not_after;
  c.leaf.key = v.leaf_key;
  c.leaf.not_before = v.leaf_not_before;
  c.leaf.not_after = v.leaf_not_after;
  return c;
}

}  // namespace

void ConnectionState::OfflineSyncMetrics::reset() {
  active.store(false);
  expected.store(0);
  processed.store(0);
  std::lock_guard lk(m);
  started_at.reset();
}

ConnectionCore::ConnectionCore(ClientParts& parts)
    : runtime_(std::move(parts.runtime)),
      persistence_(std::move(parts.persistence_manager)),
      transport_factory_(std::move(parts.transport_factory)),
      http_client_(std::move(parts.http_client)),
      client_triple_(parts.client_triple),
      version_settings_(std::move(parts.version_settings)),
      sent_message_retention_secs_(parts.cache_config.sent_message_retention_secs),
      msg_secret_policy_(parts.cache_config.msg_secret_policy),
      unique_id_(request::RequestUtils::random_prefix()),
      intake_(*this, StanzaIntake::Parts{.router = router_,
                                         .ports = ports_,
                                         .event_bus = event_bus_,
                                         .node_waiters = node_waiters_,
                                         .iq_waiters = iq_waiters_,
                                         .acks = acks_,
                                         .raw_node_events = parts.raw_node_events}) {}

ConnectionCore::~ConnectionCore() { signal_shutdown_sync(); }

void ConnectionCore::set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

void ConnectionCore::attach(const ClientPorts& ports, std::vector<ConnectionScopedPort*> scoped) {
  ports_ = ports;
  scoped_ = std::move(scoped);
}

asio::awaitable<ConnectionCore::IqResult> ConnectionCore::send_iq_then(request::InfoQuery query,
                                                                       std::move_only_function<void()> then) {
  auto self = shared_from_this();
  std::string id = query.id ? *query.id : generate_request_id();
  const oriel_core::Duration timeout = query.effective_timeout();
  oriel_binary::Node node = get_request_utils().build_iq_node(std::move(query), std::move(id));
  co_return co_await send_iq_node_then(std::move(node), timeout, std::move(then));
}

asio::awaitable<void> ConnectionCore::finish_offline_delivery(std::int32_t count) {
  auto self = shared_from_this();
  auto alive = keep_alive();
  if (!alive) co_return;
  co_await ports_.offline->complete(count);
  // Whatever ends offline delivery, the login's offline wait is woken after it.
  offline_sync_event.notify_waiters();
}

void ConnectionCore::on_offline_stanza_arrived(std::uint64_t remaining) {
  handlers::on_offline_stanza_arrived(shared_from_this(), remaining);
}

// ---- ClientFields ----

asio::awaitable<socket::HandshakeDevice> ConnectionCore::handshake_device() {
  auto snap = persistence_->get_device_snapshot();
  const store::Device& d = snap->device;
  socket::HandshakeDevice out{d.noise_key, d.pn.has_value(), std::nullopt, std::nullopt, {}};
  if (d.server_cert_chain) out.server_cert_chain = to_verified(*d.server_cert_chain);
  if (d.edge_routing_info) {
    auto span = d.edge_routing_info->span();
    out.edge_routing_info = oriel_noise::Bytes(span.begin(), span.end());
  }
  out.login_payload = oriel_proto::codec::client_payload_to_vec(d.get_client_payload());
  co_return out;
}

asio::awaitable<void> ConnectionCore::set_server_cert_chain(oriel_noise::VerifiedCertChain chain) {
  auto self = shared_from_this();
  store::DeviceCommand command(store::DeviceCommand::SetServerCertChain{to_cached(chain)});
  co_await persistence_->process_command(std::move(command));
}

asio::awaitable<void> ConnectionCore::clear_server_cert_chain() {
  auto self = shared_from_this();
  store::DeviceCommand command(store::DeviceCommand::ClearServerCertChain{});
  co_await persistence_->process_command(std::move(command));
}

asio::awaitable<std::shared_ptr<socket::NoiseSocket>> ConnectionCore::noise_socket() {
  std::lock_guard lk(slots_m_);
  co_return socket_;
}

oriel_binary::BinaryResult<std::vector<std::uint8_t>> ConnectionCore::marshal_node_for_send(const Node& node) {
  auto log = send_log();
  if (log->should_log(spdlog::level::debug)) log->debug("{}", node_for_log(node));
  if (sent_node_waiters_.count() != 0) {
    auto copy = std::make_shared<const Node>(node);
    sent_node_waiters_.offer(copy->as_node_ref(), copy);
  }
  auto bytes = oriel_binary::marshal::marshal_exact(node);
  if (!bytes) {
    oriel_core::log::logger("oriel::client::node_io")->error("Failed to marshal node: {}", bytes.error().message());
  }
  return bytes;
}

// ---- VersionRecord ----

version::StoredVersion ConnectionCore::stored_version() const {
  auto snap = persistence_->get_device_snapshot();
  const store::Device& d = snap->device;
  return version::StoredVersion{{d.app_version_primary, d.app_version_secondary, d.app_version_tertiary},
                                d.app_version_last_fetched_ms};
}

asio::awaitable<void> ConnectionCore::set_app_version(oriel_core::version::WebClientVersion v) {
  auto self = shared_from_this();
  store::DeviceCommand command(store::DeviceCommand::SetAppVersion{v.primary, v.secondary, v.tertiary});
  co_await persistence_->process_command(std::move(command));
}

// ---- Sending ----

asio::awaitable<std::expected<void, ClientError>> ConnectionCore::send_node(Node node) {
  auto self = shared_from_this();
  std::shared_ptr<socket::ClientFields> fields = self;
  auto sent = co_await socket::send_node(fields, std::move(node));
  if (!sent) co_return std::unexpected(client_error_from_send(sent.error()));
  co_return std::expected<void, ClientError>();
}

asio::awaitable<std::expected<void, ClientError>> ConnectionCore::send_raw_bytes(std::vector<std::uint8_t> payload) {
  auto self = shared_from_this();
  std::shared_ptr<socket::ClientFields> fields = self;
  auto sent = co_await socket::send_raw_bytes(fields, std::move(payload));
  if (!sent) co_return std::unexpected(client_error_from_send(sent.error()));
  co_return std::expected<void, ClientError>();
}

// ---- Signals ----

oriel_core::runtime::ShutdownSignal ConnectionCore::connection_shutdown_signal() const {
  std::lock_guard lk(connection_shutdown_m_);
  return connection_shutdown_.signal();
}

void ConnectionCore::reset_connection_shutdown() {
  oriel_core::runtime::ShutdownNotifier fresh;
  std::lock_guard lk(connection_shutdown_m_);
  connection_shutdown_ = std::move(fresh);
}

void ConnectionCore::notify_connection_shutdown() {
  {
    std::lock_guard lk(connection_shutdown_m_);
    connection_shutdown_.notify();
  }
  // Ends every IQ wait of this connection (after the flag is set: a waiter registered
  // after this close sees the flag). Participant-hash waiters stay for acks still queued.
  iq_waiters_.drop_iq_waiters();
  connection_state_event.notify_waiters();
}

bool ConnectionCore::is_terminal() const {
  if (shutdown_.signal().is_fired()) return true;
  if (auto_reconnect.load()) return false;
  return expected_disconnect.load() || (!is_running.load() && !socket_ready.load(std::memory_order_acquire));
}

void ConnectionCore::signal_shutdown_sync() {
  expected_disconnect.store(true);
  is_running.store(false);
  shutdown_.notify();
  connection_state_event.notify_waiters();
  notify_connection_shutdown();
}

// ---- Semaphore ----

std::pair<std::uint64_t, std::shared_ptr<oriel_core::sync::Semaphore>> ConnectionCore::read_message_semaphore() const {
  std::lock_guard lk(semaphore_m_);
  return {message_semaphore_generation_.load(), message_semaphore_};
}

void ConnectionCore::swap_message_semaphore(std::size_t permits) {
  auto fresh = std::make_shared<oriel_core::sync::Semaphore>(permits);
  std::lock_guard lk(semaphore_m_);
  message_semaphore_ = std::move(fresh);
  message_semaphore_generation_.fetch_add(1);
}

asio::awaitable<oriel_core::sync::Semaphore::Permit> ConnectionCore::acquire_message_processing_permit() {
  auto self = shared_from_this();
  for (;;) {
    auto current = read_message_semaphore();
    std::uint64_t gen = current.first;
    std::shared_ptr<oriel_core::sync::Semaphore> sem = current.second;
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
                ports_.receive_state->inbound_drain_active());
        permit.emplace(co_await oriel_core::sync::Semaphore::acquire_owned(sem));
      }
    }
    if (gen == message_semaphore_generation_.load()) co_return std::move(*permit);
  }
}

// ---- Waiters ----

oriel_core::sync::oneshot::Receiver<SharedNode> ConnectionCore::add_node_waiter(NodeFilter filter) {
  return node_waiters_.add(std::move(filter));
}

oriel_core::sync::oneshot::Receiver<SharedSentNode> ConnectionCore::add_sent_node_waiter(NodeFilter filter) {
  return sent_node_waiters_.add(std::move(filter));
}

// ---- Accessors ----

void ConnectionCore::set_saver_handle(oriel_core::runtime::AbortHandle handle) {
  std::lock_guard lk(saver_m_);
  if (!saver_handle_) saver_handle_.emplace(std::move(handle));
}

std::optional<Jid> ConnectionCore::pn() const { return persistence_->get_device_snapshot()->device.pn; }
std::optional<Jid> ConnectionCore::lid() const { return persistence_->get_device_snapshot()->device.lid; }

asio::awaitable<std::expected<std::shared_ptr<socket::NoiseSocket>, ClientError>> ConnectionCore::get_noise_socket() {
  std::shared_ptr<socket::NoiseSocket> socket;
  {
    std::lock_guard lk(slots_m_);
    socket = socket_;
  }
  if (!socket) co_return std::unexpected(ClientError::not_connected());
  co_return socket;
}

}  // namespace oriel::client
