#pragma once

// The router's handlers for the server's own stanzas (success, failure, stream:error, iq,
// ib), and the helpers they share.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oriel/service/stanza_router.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::handlers {

class ServerStanzaService;

// Each handler holds the service, which outlives the router's use of it.
std::shared_ptr<client::StanzaHandler> make_success_handler(ServerStanzaService& service);
std::shared_ptr<client::StanzaHandler> make_failure_handler(ServerStanzaService& service);
std::shared_ptr<client::StanzaHandler> make_stream_error_handler(ServerStanzaService& service);
std::shared_ptr<client::StanzaHandler> make_iq_handler(ServerStanzaService& service);
std::shared_ptr<client::StanzaHandler> make_ib_handler(ServerStanzaService& service);

// The answer to a server ping: iq with to, type "result" and, when given, id.
oriel_binary::Node build_pong(std::string to, std::optional<std::string> id);

// The debug form of a client error: its kind, with the inner error's text when it has one
// ("NotConnected", "Socket(\"...\")").
std::string debug_client_error(const request::ClientError& e);

// The text of attribute `name`, or none.
std::optional<std::string> attr_text(const oriel_binary::NodeRef& node, std::string_view name);

}  // namespace oriel::handlers
