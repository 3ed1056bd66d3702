#pragma once

// The call stanza's parser (its attributes and its one action) and the two answers a
// client gives: the typed acknowledgement of a call control and the receipt of an offer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/call.hpp"

namespace oriel_core::stanza::call {

using namespace oriel_core::types::call;

// An error; none when no child is an action (actions added later are skipped); or the call.
std::expected<std::optional<IncomingCall>, Error> parse_call_stanza(const oriel_binary::NodeRef& node);
// The same parse into `call`, which must be default-constructed: false when no child is an
// action (`call` is then left as it was). On an error `call` holds a part and is to be dropped.
std::expected<bool, Error> parse_call_stanza_into(const oriel_binary::NodeRef& node, IncomingCall& call);
std::expected<CallAction, Error> parse_action(const oriel_binary::NodeRef& child, CallActionTag tag);
std::expected<CallAudioCodec, Error> parse_audio_codec(const oriel_binary::NodeRef& node);

// The first child of a call node that is a typed control; none otherwise.
std::optional<CallActionTag> find_typed_control(const oriel_binary::NodeRef& node) noexcept;
// The first child of a call node that is an action, with its tag; none otherwise.
const oriel_binary::NodeRef* find_action_child(const oriel_binary::NodeRef& node, CallActionTag* tag) noexcept;

// `ack class="call" id to type [participant] [recipient]`: none unless `node` is a call with
// "id" and "from" and a control tag is given. "participant" is left out when its text
// equals that of "from".
std::optional<oriel_binary::Node> build_typed_call_ack(const oriel_binary::NodeRef& node,
                                                       std::optional<std::string_view> control_tag);
// `receipt to id [from]` with child `offer call-id call-creator`; none unless the action is
// an offer. "from" only when `own` is given.
std::optional<oriel_binary::Node> build_offer_ack_receipt(const IncomingCall& call,
                                                          const std::optional<oriel_binary::Jid>& own);

}  // namespace oriel_core::stanza::call
