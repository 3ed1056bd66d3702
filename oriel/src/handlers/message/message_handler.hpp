#pragma once

// The router's entry into the receive pipeline, the ack of a received message, and the
// pipeline's side of the connection's lifecycle.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::client {
class Client;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;
}  // namespace oriel::client

namespace oriel::message {

// Queues a "message" stanza (or a status-broadcast "status") on its chat's lane. Sets
// `*skip_ack` when the stanza was not queued (closed lane), so the intake does not ack it.
// `skip_ack` must stay valid until the awaitable completes.
boost::asio::awaitable<void> handle_message_inline(std::shared_ptr<client::Client> client, client::SharedNode node,
                                                   bool* skip_ack);

// The ack of a received message from its info: class "message", id, to the chat, the
// participant of a group or status message, from the own phone-number user. None without
// an id.
std::optional<oriel_binary::Node> build_message_ack_node(const oriel_core::types::MessageInfo& info,
                                                         const std::optional<oriel_binary::Jid>& own_pn);

// The receive pipeline's side of the connection's lifecycle: the inbound flush
// (end of the drain when offline delivery has ended while drain mode is on), the
// teardown's settling of the batch, the per-connection reset (true when uncommitted
// messages were dropped) and the forced exit from drain mode.
boost::asio::awaitable<bool> flush_inbound_commits_default(std::shared_ptr<client::Client> client);
boost::asio::awaitable<void> teardown_inbound_commits_default(std::shared_ptr<client::Client> client);
bool reset_connection_scoped_default(const std::shared_ptr<client::Client>& client);
void force_live_dropping_entries_default(const std::shared_ptr<client::Client>& client);

}  // namespace oriel::message
