// Reading a received receipt stanza into Receipt event payloads, and the item lists that
// let one receipt name many messages. Pure functions over the borrowed node: they copy out
// what they return, keep no state and run on the caller's task (any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/events/event.hpp"
#include "oriel/events/receipt_type.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::receipt {

// One "user" child of an aggregated receipt's "participants".
struct ReceiptUser {
  oriel_binary::Jid jid;
  std::optional<std::uint64_t> timestamp;  // seconds from "t"
  std::optional<std::string> receipt_type;
  std::optional<oriel_binary::Jid> participant_pn;
  std::optional<std::string> participant_username;
  friend bool operator==(const ReceiptUser&, const ReceiptUser&) = default;
};

struct ParsedParticipants {
  std::optional<std::string> message_id;
  std::optional<std::string> key;
  std::vector<ReceiptUser> users;
};

// One "item" node with attribute "id" per id, in order. Ids are copied unchanged.
std::vector<oriel_binary::Node> build_receipt_item_nodes(std::span<const std::string> ids);

// The `attribute` ("id" or "server_id") of every child tagged exactly "item" that has it,
// in document order; other children are skipped.
std::vector<std::string> collect_receipt_item_ids(std::span<const oriel_binary::NodeRef> children,
                                                  std::string_view attribute);

// The ids a receipt without "participants" covers: the first "list" child's items, then
// `id` last; a "view" receipt (`by_server_id`) gives the items' server_id values only.
std::vector<std::string> collect_simple_message_ids(const oriel_binary::NodeRef& node, std::string_view id,
                                                    bool by_server_id);

// Delivered becomes Sent when the stanza has an "error" child with reason "lid" and type
// "feature-incapable"; every other type is returned unchanged.
ReceiptType downgrade_for_feature_incapable(const oriel_binary::NodeRef& node, ReceiptType receipt_type);

// "message_id", "key" and the "user" children with a parsable "jid", in document order.
ParsedParticipants parse_participants(const oriel_binary::NodeRef& participants);

// What a receipt stanza asks of the client.
struct ReceiptReading {
  enum class Outcome : std::uint8_t {
    MissingId,  // no "id": nothing to do (the warning has been logged)
    Events,     // raise `events` in order
    Retry,      // hand `events[0]` (no event raised) to retry handling
  };
  Outcome outcome = Outcome::MissingId;
  std::vector<events::Receipt> events;
};

// Reads a receipt stanza as the inline receipt handler does: attribute errors are not
// examined, a bad or missing "t" takes `now`, the sender follows the group rule, an
// aggregated receipt gives one payload per user. Logs under "oriel::receipt".
ReceiptReading read_receipt_stanza(const oriel_binary::NodeRef& node, oriel_core::time::UtcDateTime now);

}  // namespace oriel::receipt
