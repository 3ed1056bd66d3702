#pragma once

// The ack of a received message, built from its info.

#include <memory>
#include <optional>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::message {

// The ack of a received message from its info: class "message", id, to the chat, the
// participant of a group or status message, from the own phone-number user. None without
// an id.
std::optional<oriel_binary::Node> build_message_ack_node(const oriel_core::types::MessageInfo& info,
                                                         const std::optional<oriel_binary::Jid>& own_pn);

}  // namespace oriel::message
