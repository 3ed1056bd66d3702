#pragma once
// The service's stanzas as the stand-in sends them: the login answers, IQ answers, nacks,
// the offline-delivery markers and the stream end. Plain builders, usable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel_standin {

// <success t=".." lid=".."/>: the login accepted. `lid` is written as given (a JID text,
// or anything else to test the client's reading); none leaves it out.
oriel_binary::Node login_success(std::optional<std::string> lid, std::int64_t t);
// <failure reason=".."/>: the login refused.
oriel_binary::Node login_failure(std::string reason);
// The text of attribute `key` of `n` (empty when it has none).
std::string attr_text(const oriel_binary::Node& n, std::string_view key);
// The id of `request` (empty when it has none).
std::string request_id(const oriel_binary::Node& request);
// <iq type="result" id=.. from="s.dezuzuvu.net"/> with `content` children.
oriel_binary::Node iq_result(const oriel_binary::Node& request, std::vector<oriel_binary::Node> content = {});
// <iq type="error" id=..><error code=.. text=../></iq>
oriel_binary::Node iq_error(const oriel_binary::Node& request, std::uint32_t code, std::string text);
// <ack class=<request tag> id=.. error=..>: the server refusing a stanza.
oriel_binary::Node nack(const oriel_binary::Node& request, std::string code);
// <ib><offline_preview count=../></ib> and <ib><offline count=../></ib>.
oriel_binary::Node offline_preview(std::string count);
oriel_binary::Node offline_end(std::uint64_t count);
// <xmlstreamend/>
oriel_binary::Node stream_end();

// Attribute pairs of a stanza, written as given.
using NodeAttrs = std::vector<std::pair<std::string, std::string>>;
// <failure ...attrs/>: a refused login with any attributes (reason, code, expire, ...).
oriel_binary::Node login_failure_with(NodeAttrs attrs);
// <stream:error code=..>children</stream:error>; none leaves the code out.
oriel_binary::Node stream_error(std::optional<std::string> code, std::vector<oriel_binary::Node> children = {});
// A child <tag ...attrs/> for stream errors and ib stanzas (conflict, ack, dirty, ...).
oriel_binary::Node child(std::string tag, NodeAttrs attrs = {});
// <ib>children</ib>.
oriel_binary::Node ib(std::vector<oriel_binary::Node> children);
// <ib><dirty type=.. timestamp=../></ib>; none leaves the timestamp out.
oriel_binary::Node ib_dirty(std::string type, std::optional<std::string> timestamp);
// <ib><edge_routing><routing_info>bytes</routing_info></edge_routing></ib>.
oriel_binary::Node ib_edge_routing(std::vector<std::uint8_t> routing_info);
// An offline-delivered notification: <notification id=.. offline="1" type="test" from=server/>.
oriel_binary::Node offline_notification(std::string id);

}  // namespace oriel_standin
