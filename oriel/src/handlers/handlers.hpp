#pragma once

// The router's handlers for the server's own stanzas (failure, stream:error, ack, iq, ib).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oriel/service/stanza_router.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::client {
class ConnectionCore;
}  // namespace oriel::client

namespace oriel::handlers {

// The connection's own stanzas: each handler holds the core that owns the router.
std::shared_ptr<client::StanzaHandler> make_failure_handler(client::ConnectionCore& core);
std::shared_ptr<client::StanzaHandler> make_stream_error_handler(client::ConnectionCore& core);
std::shared_ptr<client::StanzaHandler> make_ack_handler(client::ConnectionCore& core);
std::shared_ptr<client::StanzaHandler> make_iq_handler(client::ConnectionCore& core);
// "ib" reaches the offline delivery and the app state through the core's ports: it holds
// the core weakly.
std::shared_ptr<client::StanzaHandler> make_ib_handler(std::weak_ptr<client::ConnectionCore> core);

// The debug form of a client error: its kind, with the inner error's text when it has one
// ("NotConnected", "Socket(\"...\")").
std::string debug_client_error(const request::ClientError& e);

// The text of attribute `name`, or none.
std::optional<std::string> attr_text(const oriel_binary::NodeRef& node, std::string_view name);

}  // namespace oriel::handlers
