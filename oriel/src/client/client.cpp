#include "oriel/client/client.hpp"
#include "send/send_service.hpp"
#include "retry/retry_service.hpp"
#include "msg_secret/msg_secret.hpp"

#include "device_sync_binding.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "node_log.hpp"
#include "app_state/sync_port.hpp"
#include "own_device/own_device_port.hpp"
#include "own_device/own_device_service.hpp"
#include "post_login/post_login_service.hpp"
#include "oriel/client/post_login_port.hpp"
#include "client/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "groups/group_info_port.hpp"
#include "groups/group_send_port.hpp"
#include "device_registry/device_service.hpp"
#include "groups/group_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "prekeys/session_service.hpp"
#include "msg_secret/message_secret_service.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "message/receive_service.hpp"
#include "message/receive_state_port.hpp"
#include "message/recovered_message_port.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "retry/client_state.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "pair/linking_port.hpp"
#include "pair/linking_service.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/session_port.hpp"
#include "send/peer_send_port.hpp"
#include "blocklist/blocklist_port.hpp"
#include "presence/presence_port.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;

std::shared_ptr<StanzaHandler> make_default_handler(std::string_view tag);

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

void Client::OfflineSyncMetrics::reset() {
  active.store(false);
  expected.store(0);
  processed.store(0);
  std::lock_guard lk(m);
  started_at.reset();
}

Client::Client(ClientParts parts)
    : runtime_(std::move(parts.runtime)),
      persistence_(std::move(parts.persistence_manager)),
      transport_factory_(std::move(parts.transport_factory)),
      http_client_(std::move(parts.http_client)),
      client_triple_(parts.client_triple),
      cache_config_(std::move(parts.cache_config)),
      version_settings_(std::move(parts.version_settings)),
      ports_(std::move(parts.ports)),
      raw_node_events_(parts.raw_node_events),
      unique_id_(request::RequestUtils::random_prefix()) {}

std::shared_ptr<Client> Client::assemble(ClientParts parts) {
  auto handlers = std::move(parts.handlers);
  std::shared_ptr<Client> client(new Client(std::move(parts)));
  client->wire_session_port();
  client->wire_peer_send_port();
  client->wire_group_send_port();
  client->wire_device_ports();
  client->wire_receive_ports();
  client->wire_connection_ports();
  client->wire_later_subsystem_ports();
  client->bind_ports();
  client->wire_services();
  client->devices().set_device_sync_host(make_device_sync_host(client));
  for (auto& handler : handlers) client->router_.register_handler(std::move(handler));
  for (std::string_view tag : {"message", "receipt", "iq", "success", "failure", "stream:error", "ib", "notification",
                               "ack", "chatstate", "call", "presence"}) {
    if (!client->router_.find(tag)) client->router_.register_handler(make_default_handler(tag));
  }
  return client;
}

void Client::wire_later_subsystem_ports() {
  if (!ports_.app_state) ports_.app_state = std::make_shared<app_state::NoAppStateSync>();
  if (!ports_.presence) ports_.presence = std::make_shared<presence::NoPresence>();
  if (!ports_.blocklist) ports_.blocklist = std::make_shared<blocklist::NoBlocklist>();
}

void Client::wire_receive_ports() {
  if (!ports_.receive_state) ports_.receive_state = std::make_shared<message::ClientReceiveState>();
  if (!ports_.offline_receipts) ports_.offline_receipts = std::make_shared<receipt::ClientOfflineReceipts>();
  if (!ports_.offline) ports_.offline = std::make_shared<prekeys::ClientOfflineDelivery>();
  if (!ports_.receive_answers) ports_.receive_answers = std::make_shared<receipt::ClientReceiveAnswers>();
  if (!ports_.message_secrets) ports_.message_secrets = std::make_shared<msg_secret::ClientMessageSecrets>();
  if (!ports_.own_device) ports_.own_device = std::make_shared<own_device::ClientOwnDevice>();
  if (!ports_.recovered_messages) ports_.recovered_messages = std::make_shared<message::ClientRecoveredMessages>();
  if (!ports_.group_info) ports_.group_info = std::make_shared<groups::ClientGroupInfo>();
}

void Client::wire_connection_ports() {
  if (!ports_.post_login) ports_.post_login = std::make_shared<ClientPostLogin>();
  if (!ports_.linking) ports_.linking = std::make_shared<pair::ClientLinking>();
  if (!ports_.tc_tokens) ports_.tc_tokens = std::make_shared<ClientTcTokens>();
}

asio::awaitable<void> Client::finish_offline_delivery(std::int32_t count) {
  auto self = shared_from_this();
  co_await ports_.offline->complete(count);
  // Whatever ends offline delivery, the login's offline wait is woken after it.
  offline_sync_event.notify_waiters();
}

void Client::bind_ports() {
  auto bind = [this](const auto& port) {
    if (auto* own = dynamic_cast<ClientBound*>(port.get())) own->bind_client(weak_from_this());
  };
  bind(ports_.sessions);
  bind(ports_.prekeys);
  bind(ports_.peer_sends);
  bind(ports_.group_sends);
  bind(ports_.devices);
  bind(ports_.sender_key_devices);
  bind(ports_.lids);
  bind(ports_.receive_state);
  bind(ports_.offline_receipts);
  bind(ports_.offline);
  bind(ports_.receive_answers);
  bind(ports_.message_secrets);
  bind(ports_.own_device);
  bind(ports_.recovered_messages);
  bind(ports_.group_info);
  bind(ports_.post_login);
  bind(ports_.linking);
  bind(ports_.tc_tokens);
  bind(ports_.app_state);
  bind(ports_.presence);
  bind(ports_.blocklist);
}

Client::~Client() { signal_shutdown_sync(); }

// ---- ClientFields ----

asio::awaitable<socket::HandshakeDevice> Client::handshake_device() {
  auto snap = persistence_->get_device_snapshot();
  const store::Device& d = snap->device;
  socket::HandshakeDevice out{d.noise_key, d.pn.has_value()};
  if (d.server_cert_chain) out.server_cert_chain = to_verified(*d.server_cert_chain);
  if (d.edge_routing_info) {
    auto span = d.edge_routing_info->span();
    out.edge_routing_info = oriel_noise::Bytes(span.begin(), span.end());
  }
  out.login_payload = oriel_proto::codec::client_payload_to_vec(d.get_client_payload());
  co_return out;
}

asio::awaitable<void> Client::set_server_cert_chain(oriel_noise::VerifiedCertChain chain) {
  auto self = shared_from_this();
  store::DeviceCommand command(store::DeviceCommand::SetServerCertChain{to_cached(chain)});
  co_await persistence_->process_command(std::move(command));
}

asio::awaitable<void> Client::clear_server_cert_chain() {
  auto self = shared_from_this();
  store::DeviceCommand command(store::DeviceCommand::ClearServerCertChain{});
  co_await persistence_->process_command(std::move(command));
}

asio::awaitable<std::shared_ptr<socket::NoiseSocket>> Client::noise_socket() {
  std::lock_guard lk(slots_m_);
  co_return socket_;
}

oriel_binary::BinaryResult<std::vector<std::uint8_t>> Client::marshal_node_for_send(const Node& node) {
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

version::StoredVersion Client::stored_version() const {
  auto snap = persistence_->get_device_snapshot();
  const store::Device& d = snap->device;
  return version::StoredVersion{{d.app_version_primary, d.app_version_secondary, d.app_version_tertiary},
                                d.app_version_last_fetched_ms};
}

asio::awaitable<void> Client::set_app_version(oriel_core::version::WebClientVersion v) {
  auto self = shared_from_this();
  store::DeviceCommand command(store::DeviceCommand::SetAppVersion{v.primary, v.secondary, v.tertiary});
  co_await persistence_->process_command(std::move(command));
}

// ---- Sending ----

asio::awaitable<std::expected<void, ClientError>> Client::send_node(Node node) {
  auto self = shared_from_this();
  std::shared_ptr<socket::ClientFields> fields = self;
  auto sent = co_await socket::send_node(fields, std::move(node));
  if (!sent) co_return std::unexpected(client_error_from_send(sent.error()));
  co_return std::expected<void, ClientError>();
}

asio::awaitable<std::expected<void, ClientError>> Client::send_raw_bytes(std::vector<std::uint8_t> payload) {
  auto self = shared_from_this();
  std::shared_ptr<socket::ClientFields> fields = self;
  auto sent = co_await socket::send_raw_bytes(fields, std::move(payload));
  if (!sent) co_return std::unexpected(client_error_from_send(sent.error()));
  co_return std::expected<void, ClientError>();
}

// ---- Signals ----

oriel_core::runtime::ShutdownSignal Client::connection_shutdown_signal() const {
  std::lock_guard lk(connection_shutdown_m_);
  return connection_shutdown_.signal();
}

void Client::reset_connection_shutdown() {
  oriel_core::runtime::ShutdownNotifier fresh;
  std::lock_guard lk(connection_shutdown_m_);
  connection_shutdown_ = std::move(fresh);
}

void Client::notify_connection_shutdown() {
  {
    std::lock_guard lk(connection_shutdown_m_);
    connection_shutdown_.notify();
  }
  connection_state_event.notify_waiters();
}

bool Client::is_terminal() const {
  if (shutdown_.signal().is_fired()) return true;
  if (auto_reconnect.load()) return false;
  return expected_disconnect.load() || (!is_running.load() && !socket_ready.load(std::memory_order_acquire));
}

void Client::signal_shutdown_sync() {
  expected_disconnect.store(true);
  is_running.store(false);
  shutdown_.notify();
  connection_state_event.notify_waiters();
  notify_connection_shutdown();
}

// ---- Semaphore ----

std::pair<std::uint64_t, std::shared_ptr<oriel_core::sync::Semaphore>> Client::read_message_semaphore() const {
  std::lock_guard lk(semaphore_m_);
  return {message_semaphore_generation_.load(), message_semaphore_};
}

void Client::swap_message_semaphore(std::size_t permits) {
  auto fresh = std::make_shared<oriel_core::sync::Semaphore>(permits);
  std::lock_guard lk(semaphore_m_);
  message_semaphore_ = std::move(fresh);
  message_semaphore_generation_.fetch_add(1);
}

asio::awaitable<oriel_core::sync::Semaphore::Permit> Client::acquire_message_processing_permit() {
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

oriel_core::sync::oneshot::Receiver<SharedNode> Client::add_node_waiter(NodeFilter filter) {
  return node_waiters_.add(std::move(filter));
}

oriel_core::sync::oneshot::Receiver<SharedSentNode> Client::add_sent_node_waiter(NodeFilter filter) {
  return sent_node_waiters_.add(std::move(filter));
}

// ---- Accessors ----

void Client::set_saver_handle(oriel_core::runtime::AbortHandle handle) {
  std::lock_guard lk(saver_m_);
  if (!saver_handle_) saver_handle_.emplace(std::move(handle));
}

std::optional<Jid> Client::pn() const { return persistence_->get_device_snapshot()->device.pn; }
std::optional<Jid> Client::lid() const { return persistence_->get_device_snapshot()->device.lid; }

}  // namespace oriel::client
