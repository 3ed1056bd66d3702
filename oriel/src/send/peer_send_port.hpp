#pragma once

// PeerSendPort: what the placeholder request to the phone asks of the send subsystem: a
// protocol message to another device of the account.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel_proto {
struct Message;
}  // namespace oriel_proto

namespace oriel::send {

class PeerSendPort {
 public:
  using Result = std::expected<void, oriel_core::Error>;

  virtual ~PeerSendPort() = default;

  // Sends `message` to `to`, another device of the account, under a fresh message id
  // through the send pipeline's peer path. Completes once the stanza is on the wire.
  virtual boost::asio::awaitable<Result> send_peer(oriel_binary::Jid to, oriel_proto::Message message) = 0;
};

}  // namespace oriel::send
