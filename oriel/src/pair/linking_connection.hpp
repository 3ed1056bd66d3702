#pragma once

// LinkingConnection: what the linking flows ask of the connection they run on beyond the
// client's context: whether it has logged in, the server's clock from a pairing iq, an iq
// whose caller learns when it is on the wire, the end of the connection a completed link
// brings, and the disconnect once every QR code has expired.

#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "oriel/request/info_query.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::pair {

class LinkingConnection {
 public:
  using IqResult = std::expected<request::IqAnswer, request::IqError>;

  virtual ~LinkingConnection() = default;

  // Whether the current connection has logged in (a QR rotation ends then).
  virtual bool logged_in() const = 0;
  // The server's clock offset taken from a received stanza's time.
  virtual void update_server_time_offset(const oriel_binary::NodeRef& node) = 0;
  // The query as an iq node under its own id or a new one (its timeout or 75 s); `then`
  // runs once the node is on the wire.
  virtual boost::asio::awaitable<IqResult> send_iq_then(request::InfoQuery query,
                                                        std::move_only_function<void()> then) = 0;
  // A link was signed and answered: the unified-session stanza goes out in the background
  // and the server's close of this connection is expected (it logs in anew).
  virtual void link_completed() = 0;
  // Ends the connection and stops the client.
  virtual boost::asio::awaitable<void> disconnect() = 0;
};

}  // namespace oriel::pair
