#pragma once

// An in-memory byte connection for tests: the client half is a real Transport (with its
// event queue of 64), the server half is driven by the test. Bytes travel unchanged, one
// client write per message and one server message per DataReceived event.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/net/transport.hpp"
#include "oriel_noise/bytes.hpp"

namespace oriel::testing {

struct MemoryLink;

// The server's half of one connection. All members may be used from any task of the test's
// runtime; it stays usable after either side has gone.
class MemoryServerEnd {
 public:
  explicit MemoryServerEnd(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}

  // The next client write, or none once the client disconnected and every write was read.
  boost::asio::awaitable<std::optional<oriel_noise::Bytes>> recv();
  std::optional<oriel_noise::Bytes> try_recv();
  // Delivers `bytes` to the client as one DataReceived event, waiting for room in the queue.
  // False when the connection has ended.
  boost::asio::awaitable<bool> send(oriel_noise::Bytes bytes);
  // Ends the connection from the server's side: Disconnected with `reason`, then the queue
  // closes. Later client writes fail with "Socket is closed".
  boost::asio::awaitable<void> close(oriel_core::net::DisconnectReason reason);

  // Every later client write fails with `message` (and is not delivered).
  void fail_writes(std::string message);
  // Client writes wait (not yet accepted) until release_writes.
  void hold_writes();
  void release_writes();
  // Byte counts of the client writes accepted so far, in order.
  std::vector<std::size_t> write_sizes() const;
  // Client writes currently waiting behind hold_writes.
  std::size_t held_writes() const;
  // Client writes tried, accepted or failed (held ones count once released).
  std::size_t write_attempts() const;
  // How many times the client called disconnect.
  std::size_t disconnect_calls() const;

 private:
  std::shared_ptr<MemoryLink> link_;
};

// Both halves of a new connection; Connected already waits in the client's queue.
struct MemoryConnection {
  oriel_core::net::TransportConnection client;
  std::shared_ptr<MemoryServerEnd> server;
};
MemoryConnection open_memory_connection();

// Opens a MemoryConnection per create_transport and hands its server end to `on_accept`
// (called inside create_transport, before it returns).
class MemoryTransportFactory final : public oriel_core::net::TransportFactory {
 public:
  explicit MemoryTransportFactory(std::function<void(std::shared_ptr<MemoryServerEnd>)> on_accept)
      : on_accept_(std::move(on_accept)) {}
  boost::asio::awaitable<std::expected<oriel_core::net::TransportConnection, oriel_core::Error>> create_transport()
      override;

 private:
  std::function<void(std::shared_ptr<MemoryServerEnd>)> on_accept_;
};

}  // namespace oriel::testing
