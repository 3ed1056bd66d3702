#pragma once

// A transport factory whose first connection is opened ahead of time: the connect (name
// lookup, TCP, TLS and the WebSocket upgrade) overlaps what a caller does before it asks
// for the connection, such as opening its store.

#include <memory>
#include <mutex>
#include <optional>

#include "oriel_core/net/transport.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel_core::net {

class EarlyTransportFactory final : public TransportFactory {
 public:
  using Opened = std::expected<TransportConnection, Error>;

  // Starts opening a connection through `inner` now, in a task of `rt`.
  EarlyTransportFactory(std::shared_ptr<TransportFactory> inner, runtime::Runtime& rt);

  // The first call takes the connection opened ahead (its result, failure included); a
  // later call, or one after the opening task ended without a result, opens anew. Dropping
  // the factory cancels an opening still under way, and closes a connection nobody took.
  boost::asio::awaitable<Opened> create_transport() override;

 private:
  std::shared_ptr<TransportFactory> inner_;
  std::mutex m_;
  std::optional<sync::oneshot::Receiver<Opened>> early_;
  runtime::AbortHandle opening_;
};

}  // namespace oriel_core::net
