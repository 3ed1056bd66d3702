#pragma once

// Helpers shared by the linking flows (not part of the package interface).

#include <optional>
#include <string>
#include <string_view>

#include "oriel_binary/node.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace oriel::pair {

// The QR text of `ref` from the device record `d` (its keys, ADV secret and web client
// type). Carries the ADV secret: never log it.
std::string qr_text_for(const store::Device& d, const std::string& ref);

// Whether `node`'s "from" is the bare user-server address (as text or as a JID).
bool from_user_server(const oriel_binary::NodeRef& node);

// The text of attribute `key` when it is a text (not a JID); none otherwise.
std::optional<std::string> text_attr(const oriel_binary::NodeRef& node, std::string_view key);

}  // namespace oriel::pair
