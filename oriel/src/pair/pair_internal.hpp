#pragma once

// Helpers shared by the linking flows of the client (not part of the package interface).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client.hpp"

namespace oriel::pair {

// The QR text of `ref` from the current device record (its keys, ADV secret and web
// client type). Carries the ADV secret: never log it.
std::string qr_text_for(const client::Client& client, const std::string& ref);

// The disconnect the QR rotation asks for when every code expired and no pair-code flow
// is outstanding.
boost::asio::awaitable<void> disconnect_after_qr_expiry(std::shared_ptr<client::Client> client);

// Whether `node`'s "from" is the bare user-server address (as text or as a JID).
bool from_user_server(const oriel_binary::NodeRef& node);

// The text of attribute `key` when it is a text (not a JID); none otherwise.
std::optional<std::string> text_attr(const oriel_binary::NodeRef& node, std::string_view key);

}  // namespace oriel::pair
