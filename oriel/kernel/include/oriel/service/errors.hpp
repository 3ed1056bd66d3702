#pragma once

// The client core's errors: ConnectError with its
// ConnectStage (one connect attempt), ReadLoopError (the end of one connection's message
// loop), MessageLoopEnd (how it ended) and ClientBuilderError (building a client).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oriel/socket/error.hpp"
#include "oriel/socket/frame_io.hpp"
#include "oriel/socket/handshake.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/net/transport.hpp"
#include "oriel/request/iq_error.hpp"

namespace oriel::client {

using request::ClientError;

// The client error of a failed frame send (the same three cases, the same texts).
ClientError client_error_from_send(const socket::FrameSendError& e);

enum class ConnectStage : std::uint8_t { VersionFetch, TransportConnect, SocketWait, ConnectionWait };
const char* to_string(ConnectStage stage);

class ConnectError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { AlreadyConnected, NotActivated, StageTimeout, AppVersion, TransportOpen, Handshake };

  static ConnectError already_connected();
  static ConnectError not_activated();
  // "{stage} timed out after {limit:?}", e.g. "version fetch timed out after 20s".
  static ConnectError stage_timeout(ConnectStage stage, oriel_core::Duration limit);
  static ConnectError app_version(const oriel_core::Error& cause);
  static ConnectError transport_open(const oriel_core::Error& cause);
  static ConnectError handshake(handshake::HandshakeError e);

  Kind kind() const { return kind_; }
  std::optional<ConnectStage> stage() const { return stage_; }
  // The handshake error of a Handshake error; null otherwise.
  const handshake::HandshakeError* handshake_error() const;
  // Whether the connection loop retries this quietly: a handshake error of the transport
  // kinds (transport error, timeout, closed event stream, disconnected).
  bool is_transient() const;

 private:
  ConnectError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<ConnectStage> stage_;
};

class ReadLoopError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { CannotStart, Disconnected, EventChannelClosed };

  // "cannot start message loop: {why}"
  static ReadLoopError cannot_start(std::string why);
  // "transport disconnected: {reason}"
  static ReadLoopError disconnected(oriel_core::net::DisconnectReason reason);
  // "transport event channel closed"
  static ReadLoopError event_channel_closed();

  Kind kind() const { return kind_; }
  const std::optional<oriel_core::net::DisconnectReason>& reason() const { return reason_; }

 private:
  ReadLoopError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::optional<oriel_core::net::DisconnectReason> reason_;
};

// How one connection's message loop ended.
struct MessageLoopEnd {
  enum class Kind : std::uint8_t { Graceful, ServerClose, Failed };
  Kind kind = Kind::Graceful;
  std::optional<oriel_core::net::DisconnectReason> reason;  // ServerClose
  std::optional<ReadLoopError> error;                        // Failed
};

class ClientBuilderError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t {
    MissingRuntime,             // "missing async runtime"
    MissingPersistenceManager,  // "missing persistence manager"
    MissingTransportFactory,    // "missing transport factory"
    MissingHttpClient,          // "missing HTTP client"
    InvalidSaverInterval,       // "background saver interval must be greater than zero"
    DurabilityProbe,            // "the configured backend does not support the inbound durability hook: {}"
  };

  static ClientBuilderError missing(Kind kind);
  static ClientBuilderError durability_probe(std::string text);

  Kind kind() const { return kind_; }

 private:
  ClientBuilderError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

}  // namespace oriel::client
