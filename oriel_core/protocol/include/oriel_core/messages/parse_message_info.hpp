// Reads the metadata of one incoming message stanza, before decryption.
#pragma once

#include <expected>
#include <optional>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel_core::messages {

// The MessageInfo of a "message" stanza, addresses compared with the account's own phone
// number JID (an empty one, before pairing, matches nothing) and, when known, its LID.
// Fails on a missing or empty "id", a missing or bad "from", a group or broadcast stanza
// without a valid "participant", a sender without a user (a bare server address), and an
// own direct message whose "recipient" is present but not a JID; every other attribute is
// optional and a bad one leaves its field unset. Reads the wall clock only when "t" is
// unusable.
std::expected<types::MessageInfo, Error> parse_message_info(const oriel_binary::NodeRef& stanza,
                                                            const oriel_binary::Jid& own_pn,
                                                            const std::optional<oriel_binary::Jid>& own_lid);

}  // namespace oriel_core::messages
