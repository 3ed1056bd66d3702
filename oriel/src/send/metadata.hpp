#pragma once

// The stanza metadata the send pipeline derives from the content and the addresses alone:
// the `meta` and `biz` nodes, the extra children list, the `to` of a direct stanza and the
// own-account test. Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel_proto/message.pb.hpp"

namespace oriel::send {

struct StanzaMetadata {
  std::optional<oriel_core::types::EditAttribute> edit;
  std::optional<oriel_binary::Node> meta;
};

// The inferred edit attribute and the `meta` node (poll, event, member-tag and view-once
// markers), read from the message as passed in.
StanzaMetadata infer_stanza_metadata(const oriel_proto::Message& message);

// The `biz` node of interactive content, with `now_secs` the send time in Unix seconds.
std::optional<oriel_binary::Node> infer_biz_node(const oriel_proto::Message& message, std::uint64_t now_secs);

// meta, then (for a biz node to a non-group recipient) `bot`, then biz, then `extra`;
// `extra` unchanged when there is neither meta nor biz.
std::vector<oriel_binary::Node> build_extra_stanza_nodes(const oriel_binary::Jid& to,
                                                         std::optional<oriel_binary::Node> meta,
                                                         std::optional<oriel_binary::Node> biz,
                                                         std::vector<oriel_binary::Node> extra);

// `wire` when either JID is on the LID server, else `given` without agent and device.
oriel_binary::Jid dm_stanza_to(const oriel_binary::Jid& wire, const oriel_binary::Jid& given);

// Whether a direct recipient is the account itself, by user text only.
bool is_self_dm_recipient(const oriel_binary::Jid& recipient, const oriel_binary::Jid& own_pn,
                          const std::optional<oriel_binary::Jid>& own_lid);

}  // namespace oriel::send
