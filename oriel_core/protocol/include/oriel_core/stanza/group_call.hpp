#pragma once

// Parsers of the group-call elements of a call stanza: the snapshot of an offer or a
// group_update (participants, devices, relays, tokens) and the controls of a running call.
// Pure functions over a decoded node; each gives its value or one error with a fixed
// message that names no attribute and no value; nothing partial is returned.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/attrs.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/types/group_call.hpp"

namespace oriel_core::stanza::group_call {

using namespace oriel_core::types::group_call;

template <class T>
using Parsed = std::expected<T, Error>;

// The error of every group-call parser: the fixed text, no cause.
Error group_stanza_error(std::string_view message);

// ---- Attribute helpers ----
// Absent or empty text: "missing group-call string attribute".
Parsed<std::string> required_string(oriel_binary::AttrParserRef& attrs, std::string_view name);
// Absent or not a JID: "missing or invalid group-call jid".
Parsed<oriel_binary::Jid> required_jid(oriel_binary::AttrParserRef& attrs, std::string_view name);
// Decimal digits with an optional leading "+", fitting 32 bits; else "invalid group-call
// integer attribute".
Parsed<std::optional<std::uint32_t>> optional_u32(oriel_binary::AttrParserRef& attrs, std::string_view name);
// As optional_u32; absent: "missing group-call integer attribute".
Parsed<std::uint32_t> required_u32(oriel_binary::AttrParserRef& attrs, std::string_view name);
// True exactly for the text "1".
bool bool_attr(oriel_binary::AttrParserRef& attrs, std::string_view name);
// "unexpected group-call attributes" when the reader recorded a failure.
Parsed<void> finish_attrs(const oriel_binary::AttrParserRef& attrs);

// ---- The snapshot ----
// For an offer without group_info: none, no error.
Parsed<std::optional<GroupCallUpdate>> parse_group_snapshot(const oriel_binary::NodeRef& node,
                                                           GroupSnapshotEnvelope envelope);
Parsed<GroupCallUpdate> parse_group_update(const oriel_binary::NodeRef& node);
Parsed<GroupCallUpdate> parse_group_info(const oriel_binary::NodeRef& node, std::string call_id,
                                         oriel_binary::Jid call_creator);
Parsed<GroupCallParticipant> parse_group_participant(const oriel_binary::NodeRef& node);
Parsed<GroupCallDevice> parse_group_device(const oriel_binary::NodeRef& node);
Parsed<GroupCallRelay> parse_group_relay(const oriel_binary::NodeRef& node);
Parsed<GroupCallRelayEndpoint> parse_group_relay_endpoint(const oriel_binary::NodeRef& node);
// The binary children with tag `name` by their "id" (appended without one); at most 64
// slots, a later child replacing an earlier one of the same id.
std::vector<WipedBytes> parse_indexed_tokens(std::span<const oriel_binary::NodeRef> children, std::string_view name);

// ---- The controls ----
Parsed<bool> parse_raise_hand(const oriel_binary::NodeRef& node);
Parsed<ScreenShare> parse_screen_share(const oriel_binary::NodeRef& node);
Parsed<WaitingRoom> parse_waiting_room_update(const oriel_binary::NodeRef& node);
Parsed<WaitingRoom> parse_waiting_room(const oriel_binary::NodeRef& node);
Parsed<GroupCallEncRekey> parse_group_enc_rekey(const oriel_binary::NodeRef& node);
Parsed<CallLinkMedia> parse_call_link_media(std::string text);

// The typed acknowledgement of a call's control, under its group-call name (see
// oriel_core::stanza::call::build_typed_call_ack).
std::optional<oriel_binary::Node> build_call_control_ack(const oriel_binary::NodeRef& node,
                                                         std::optional<std::string_view> control_tag);

}  // namespace oriel_core::stanza::group_call
