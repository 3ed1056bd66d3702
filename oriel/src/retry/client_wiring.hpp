// The client's own routines behind the peer-send and recovered-message ports: the
// placeholder request goes out through the send's own-device path, the phone's answer
// into the receive pipeline. Each call
// keeps the client alive while it runs; errors are returned, not logged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/event.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::client {
class Client;
}

namespace oriel::retry {

// `message` to another device of the account under a fresh message id, through the send
// pipeline with the peer option (no extra nodes).
boost::asio::awaitable<std::expected<void, oriel_core::Error>> send_peer_message(std::shared_ptr<client::Client> client,
                                                                                oriel_binary::Jid to,
                                                                                oriel_proto::Message message);

// A message the phone sent again: dispatched as a parsed message, so it is committed
// durably (durability hook, pending rows and marker; batched while the offline drain
// runs) and then published, ahead of the commit of the stanza that carried it.
boost::asio::awaitable<void> dispatch_recovered_message(std::shared_ptr<client::Client> client,
                                                        events::InboundMessage message, std::string request_id);

}  // namespace oriel::retry
