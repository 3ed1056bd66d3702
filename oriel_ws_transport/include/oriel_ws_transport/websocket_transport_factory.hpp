#pragma once
// The WebSocket transport to the service's chat endpoint: TCP, TLS with peer and host-name
// verification, and a WebSocket on top that carries each transport write as one binary
// message and reports each received binary message as one event.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/error.hpp"
#include "oriel_core/net/transport.hpp"

namespace boost::asio::ssl {
class context;
}

namespace oriel_ws_transport {

// The chat WebSocket endpoint and the web host it is opened from.
inline constexpr const char* kDefaultUrl = "wss://web.dezuzuvu.com/ws/chat";
inline constexpr const char* kDefaultOrigin = "https://web.dezuzuvu.com";

// The largest incoming message; a larger one ends the connection with a read error.
inline constexpr std::uint64_t kMaxIncomingMessageBytes = 67'108'864;
// Outgoing messages go out as frames of at most this many payload bytes.
inline constexpr std::uint64_t kMaxOutgoingFrameBytes = 4'194'304;

struct WebSocketTransportSettings {
  // The WebSocket URL: scheme "wss", host, optional port, path.
  std::string url = kDefaultUrl;
  // The value of the Origin header of the upgrade request.
  std::string origin = kDefaultOrigin;
  // A PEM bundle of trusted roots; none means the system's certificate store.
  std::optional<std::string> ca_bundle_path;
  // A ready TLS client configuration, shared by every connection; none means
  // default_tls_connector(ca_bundle_path) builds one per connection.
  std::shared_ptr<boost::asio::ssl::context> tls_connector;
};

// A TLS client configuration that verifies the peer against the roots of the system store,
// or only against those in `ca_bundle_path` when given, and offers no client certificate.
// Fails when the bundle cannot be read.
std::expected<std::shared_ptr<boost::asio::ssl::context>, oriel_core::Error> default_tls_connector(
    const std::optional<std::string>& ca_bundle_path = std::nullopt);

class WebSocketTransportFactory final : public oriel_core::net::TransportFactory {
 public:
  // The service's endpoint with the system's roots.
  WebSocketTransportFactory();
  explicit WebSocketTransportFactory(WebSocketTransportSettings settings);

  // Opens a connection on the runtime of the calling task: resolves the host on the
  // blocking pool, connects, runs the TLS and WebSocket handshakes, and starts the reader
  // task there. Connected is already queued when it returns. Errors: "Failed to parse URL:
  // {}", "Invalid Origin {}: {}", "WebSocket connect failed: {}". Cancelling the call
  // closes whatever was opened; nothing keeps running. The transport and its queue belong
  // to that runtime and must not outlive it. Dropping the last reference to the transport
  // stops the reader task and closes the socket without a close frame.
  boost::asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>> create_transport()
      override;

  const WebSocketTransportSettings& settings() const { return settings_; }

 private:
  WebSocketTransportSettings settings_;
};

}  // namespace oriel_ws_transport
