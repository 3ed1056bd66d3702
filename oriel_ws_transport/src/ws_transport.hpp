#pragma once
// The Transport that WebSocketTransportFactory returns, and its reader task.

#include <memory>
#include <optional>

#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "shutdown_watch.hpp"
#include "ws_connection.hpp"

namespace oriel_ws_transport::detail {

class WsTransport final : public oriel_core::net::Transport {
 public:
  WsTransport(std::shared_ptr<Connection> conn, ConnectionSide writer, ShutdownWatchSender shutdown);

  // Serialised with disconnect by the sink's lock. The transport must stay alive until the
  // returned awaitable completes. Cancelling a send in flight fails the connection.
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> send(oriel_core::SharedBytes bytes) override;
  // Tells the reader task to stop, then sends a close frame (code 1000, no reason) and
  // releases the writing side. The transport must stay alive until it completes.
  boost::asio::awaitable<void> disconnect() override;
  oriel_core::net::TransportResourceReport resource_report() const override;

  // The watch the reader task listens to.
  ShutdownWatchReceiver subscribe_shutdown() const { return shutdown_.subscribe(); }

 private:
  // The writing side under an async lock; empty once disconnect took it.
  struct Sink {
    oriel_core::sync::Mutex mutex;
    std::optional<ConnectionSide> writer;
  };

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Sink> sink_;
  ShutdownWatchSender shutdown_;
};

// The reader task: turns received messages into events until the server closes, reading
// fails, the stream ends, the receiver is gone or the shutdown watch changes, then queues
// Disconnected. Holds no reference to the transport, so dropping the transport stops it.
oriel_core::runtime::Task read_pump(ConnectionSide reader, oriel_core::net::TransportEventSender events,
                                    ShutdownWatchReceiver shutdown);

}  // namespace oriel_ws_transport::detail
