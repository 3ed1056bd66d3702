#include "oriel/service/errors.hpp"

#include <fmt/format.h>

#include "oriel_core/text/duration_format.hpp"

namespace oriel::client {

namespace {
template <class E>
std::shared_ptr<const oriel_core::Error> keep(E e) {
  return std::make_shared<const E>(std::move(e));
}
}  // namespace

ClientError client_error_from_send(const socket::FrameSendError& e) {
  switch (e.kind()) {
    case socket::FrameSendError::Kind::NotConnected:
      return ClientError::not_connected();
    case socket::FrameSendError::Kind::Socket:
      if (const auto* s = oriel_core::find_cause<socket::SocketError>(e)) return ClientError::socket(*s);
      break;
    case socket::FrameSendError::Kind::EncryptSend:
      if (const auto* s = oriel_core::find_cause<socket::EncryptSendError>(e)) return ClientError::encrypt_send(*s);
      break;
  }
  return ClientError::internal(e);
}

const char* to_string(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::VersionFetch:
      return "version fetch";
    case ConnectStage::TransportConnect:
      return "transport connect";
    case ConnectStage::SocketWait:
      return "socket wait";
    case ConnectStage::ConnectionWait:
      return "connection wait";
  }
  return "unknown";
}

ConnectError ConnectError::already_connected() {
  return ConnectError(Kind::AlreadyConnected, "client is already connected", nullptr);
}

ConnectError ConnectError::not_activated() {
  return ConnectError(Kind::NotActivated, "client construction did not activate", nullptr);
}

ConnectError ConnectError::stage_timeout(ConnectStage stage, oriel_core::Duration limit) {
  ConnectError e(Kind::StageTimeout,
                 fmt::format("{} timed out after {}", to_string(stage), oriel_core::text::debug_duration(limit)),
                 nullptr);
  e.stage_ = stage;
  return e;
}

ConnectError ConnectError::app_version(const oriel_core::Error& cause) {
  return ConnectError(Kind::AppVersion, "failed to resolve app version", std::make_shared<const oriel_core::Error>(cause));
}

ConnectError ConnectError::transport_open(const oriel_core::Error& cause) {
  return ConnectError(Kind::TransportOpen, "failed to open transport", std::make_shared<const oriel_core::Error>(cause));
}

ConnectError ConnectError::handshake(handshake::HandshakeError e) {
  std::string text = e.message();
  ConnectError out(Kind::Handshake, std::move(text), keep(std::move(e)));
  return out;
}

const handshake::HandshakeError* ConnectError::handshake_error() const {
  if (kind_ != Kind::Handshake) return nullptr;
  return dynamic_cast<const handshake::HandshakeError*>(cause());
}

bool ConnectError::is_transient() const {
  const auto* h = handshake_error();
  if (!h) return false;
  using K = handshake::HandshakeError::Kind;
  switch (h->kind()) {
    case K::TransportError:
    case K::Timeout:
    case K::EventStreamClosed:
    case K::TransportDisconnected:
      return true;
    case K::Core:
    case K::UnexpectedEvent:
      return false;
  }
  return false;
}

ReadLoopError ReadLoopError::cannot_start(std::string why) {
  return ReadLoopError(Kind::CannotStart, fmt::format("cannot start message loop: {}", why));
}

ReadLoopError ReadLoopError::disconnected(oriel_core::net::DisconnectReason reason) {
  ReadLoopError e(Kind::Disconnected, fmt::format("transport disconnected: {}", reason.to_string()));
  e.reason_ = std::move(reason);
  return e;
}

ReadLoopError ReadLoopError::event_channel_closed() {
  return ReadLoopError(Kind::EventChannelClosed, "transport event channel closed");
}

ClientBuilderError ClientBuilderError::missing(Kind kind) {
  switch (kind) {
    case Kind::MissingRuntime:
      return ClientBuilderError(kind, "missing async runtime");
    case Kind::MissingPersistenceManager:
      return ClientBuilderError(kind, "missing persistence manager");
    case Kind::MissingTransportFactory:
      return ClientBuilderError(kind, "missing transport factory");
    case Kind::MissingHttpClient:
      return ClientBuilderError(kind, "missing HTTP client");
    case Kind::InvalidSaverInterval:
      return ClientBuilderError(kind, "background saver interval must be greater than zero");
    case Kind::DurabilityProbe:
      break;
  }
  return durability_probe("");
}

ClientBuilderError ClientBuilderError::durability_probe(std::string text) {
  return ClientBuilderError(Kind::DurabilityProbe,
                            fmt::format("the configured backend does not support the inbound durability hook: {}", text));
}

}  // namespace oriel::client
