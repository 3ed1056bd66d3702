// The connection's slots, the handshake's device fields, the encoding of sent nodes and the
// stored app version.

#include "client/socket_fields.hpp"

#include <spdlog/spdlog.h>

#include "oriel/service/node_log.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/log.hpp"
#include "oriel_proto/codec/device.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Node;

namespace {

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

SocketFields::SocketFields(std::shared_ptr<store::PersistenceManager> persistence, std::atomic<std::uint32_t>& force_xx)
    : persistence_(std::move(persistence)), force_xx_(force_xx) {}

// ---- ClientFields ----

asio::awaitable<socket::HandshakeDevice> SocketFields::handshake_device() {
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

asio::awaitable<void> SocketFields::set_server_cert_chain(oriel_noise::VerifiedCertChain chain) {
  store::DeviceCommand command(store::DeviceCommand::SetServerCertChain{to_cached(chain)});
  co_await persistence_->process_command(std::move(command));
}

asio::awaitable<void> SocketFields::clear_server_cert_chain() {
  store::DeviceCommand command(store::DeviceCommand::ClearServerCertChain{});
  co_await persistence_->process_command(std::move(command));
}

asio::awaitable<std::shared_ptr<socket::NoiseSocket>> SocketFields::noise_socket() { co_return socket(); }

oriel_binary::BinaryResult<std::vector<std::uint8_t>> SocketFields::marshal_node_for_send(const Node& node) {
  auto log = oriel_core::log::logger("Client/Send");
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

version::StoredVersion SocketFields::stored_version() const {
  auto snap = persistence_->get_device_snapshot();
  const store::Device& d = snap->device;
  return version::StoredVersion{{d.app_version_primary, d.app_version_secondary, d.app_version_tertiary},
                                d.app_version_last_fetched_ms};
}

asio::awaitable<void> SocketFields::set_app_version(oriel_core::version::WebClientVersion v) {
  store::DeviceCommand command(store::DeviceCommand::SetAppVersion{v.primary, v.secondary, v.tertiary});
  co_await persistence_->process_command(std::move(command));
}

// ---- The slots ----

void SocketFields::fill(std::shared_ptr<oriel_core::net::Transport> transport,
                        oriel_core::net::TransportEventReceiver events, std::shared_ptr<socket::NoiseSocket> socket) {
  std::lock_guard lk(slots_m_);
  transport_ = std::move(transport);
  transport_events_.emplace(std::move(events));
  socket_ = std::move(socket);
}

std::shared_ptr<oriel_core::net::Transport> SocketFields::transport() const {
  std::lock_guard lk(slots_m_);
  return transport_;
}

std::shared_ptr<socket::NoiseSocket> SocketFields::socket() const {
  std::lock_guard lk(slots_m_);
  return socket_;
}

std::pair<std::optional<oriel_core::net::TransportEventReceiver>, std::shared_ptr<socket::NoiseSocket>>
SocketFields::take_events() {
  std::lock_guard lk(slots_m_);
  return {std::exchange(transport_events_, std::nullopt), socket_};
}

std::shared_ptr<oriel_core::net::Transport> SocketFields::take_transport() {
  std::lock_guard lk(slots_m_);
  return std::exchange(transport_, nullptr);
}

void SocketFields::drop_events() {
  std::optional<oriel_core::net::TransportEventReceiver> events;
  std::lock_guard lk(slots_m_);
  events.swap(transport_events_);
}

std::shared_ptr<socket::NoiseSocket> SocketFields::take_socket() {
  std::lock_guard lk(slots_m_);
  return std::exchange(socket_, nullptr);
}

}  // namespace oriel::client
