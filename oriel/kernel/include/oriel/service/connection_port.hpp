#pragma once

// ConnectionPort: what a service may ask of the connection core beyond the context's calls:
// the connection's state cells, its message permits, its raw frames, its own iq sends, and
// the steps of its life cycle a service takes part in (publishing the connection, a forced
// reconnect, the disconnect, the end of offline delivery). The core implements it; a test
// context gives a fake one. Every call may come from any task of the client's runtime.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel/service/connection_scoped_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/service/errors.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/semaphore.hpp"

namespace oriel::socket {
class ClientFields;
}  // namespace oriel::socket

namespace oriel::client {

class ConnectionPort {
 public:
  using IqResult = std::expected<request::IqAnswer, request::IqError>;

  // Message permits while the offline drain is over (the live semaphore's size).
  static constexpr std::size_t kLivePermits = 64;

  virtual ~ConnectionPort() = default;

  // The connection's state cells; they live as long as the port.
  virtual ConnectionState& state() = 0;
  virtual const ConnectionState& state() const = 0;
  // The same cells held with the core (for a component that may outlive the call).
  virtual std::shared_ptr<ConnectionState> shared_state() = 0;
  // The connection a burst of frames is written on (it encodes, logs and offers each node
  // to the sent-node waiters); null once the core is gone.
  virtual std::shared_ptr<socket::ClientFields> frame_writer() = 0;
  // Whether the client is stopping for good.
  virtual bool is_terminal() const = 0;
  // Fired when the current connection ends.
  virtual oriel_core::runtime::ShutdownSignal connection_shutdown_signal() const = 0;

  // A permit of the message semaphore in force when it is granted (one while the offline
  // drain batches, kLivePermits live); a permit of a replaced one is taken again.
  virtual boost::asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_processing_permit() = 0;
  virtual void swap_message_semaphore(std::size_t permits) = 0;
  // Encoded bytes on the current connection.
  virtual boost::asio::awaitable<std::expected<void, ClientError>> send_raw_bytes(std::vector<std::uint8_t> payload) = 0;
  // The query as an iq node under its own id or a new one (its timeout or 75 s); `then`
  // runs once the node is on the wire.
  virtual boost::asio::awaitable<IqResult> send_iq_then(request::InfoQuery query,
                                                        std::move_only_function<void()> then) = 0;
  // The server's clock, read from a stanza's "t" attribute.
  virtual void update_server_time_offset(const oriel_binary::NodeRef& node) = 0;

  // Stores connected, dispatches the connected event and wakes its waiters.
  virtual void publish_connected() = 0;
  // Ends the current connection at the server's word: with `close_transport` the transport
  // is closed on a task of its own (never waited for); then the connection's shutdown signal
  // fires, ending its IQ waits. Never blocks.
  virtual void end_connection(bool close_transport) = 0;
  // An expected disconnect followed by a new connection at once.
  virtual boost::asio::awaitable<void> reconnect_immediately() = 0;
  // The disconnect the caller asks for; never fails.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // Offline delivery ended after `count` items (the server's marker, or the login's
  // timeout): the offline port's completion, then the login's offline wait woken.
  virtual boost::asio::awaitable<void> finish_offline_delivery(std::int32_t count) = 0;
  // An offline stanza arrived with `remaining` announced items still to come: the offline
  // resume's next batch request is paced by it. Never blocks.
  virtual void on_offline_stanza_arrived(std::uint64_t remaining) = 0;
};

}  // namespace oriel::client
