// The delivery receipts the client sends for received messages: the single receipt, the
// decision between a receipt, a bare transport ack and nothing, and the aggregate receipts
// that acknowledge a drained offline backlog with up to 256 ids per stanza. Pure functions
// over MessageInfo values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::receipt {

using oriel_core::types::MessageInfo;
using SharedMessageInfo = std::shared_ptr<const MessageInfo>;

// Ids per aggregate receipt: the receipt's own id and at most 255 items.
inline constexpr std::size_t kAggregateReceiptIds = 256;

// How a received message is acknowledged once the receive pipeline is done with it.
enum class MessageAck : std::uint8_t {
  None,          // no id, a newsletter chat, or a from-me status post
  TransportAck,  // the bare message ack only
  Receipt,       // a delivery receipt (which also acknowledges the stanza)
};
MessageAck classify_message_ack(const MessageInfo& info);

// The "receipt" node with "to", "type", "recipient", "participant" and "context" set for
// `info`; `available` is the client's presence state. The caller adds "id" (and "t").
oriel_binary::NodeBuilder delivery_receipt_builder(const MessageInfo& info, bool available);

// The single delivery receipt of a message, or none when it gets none (empty id,
// newsletter chat, a from-me message that is neither a peer message nor a fan-out copy).
std::optional<oriel_binary::Node> prepare_delivery_receipt(const MessageInfo& info, bool available);

// The ids that share one aggregate receipt, with the first message's info, which gives
// the receipt's attributes.
struct DeliveryReceiptGroup {
  SharedMessageInfo first;
  std::vector<std::string> ids;
};

// Groups by (to, participant, type, recipient) as the receipt would carry them; groups
// keep the order of their first message, ids keep list order.
std::vector<DeliveryReceiptGroup> group_delivery_receipts(std::span<const SharedMessageInfo> infos, bool available);

// One receipt per chunk of 256 ids: "id" = the chunk's first, "t" = `t` (Unix seconds),
// a "list" of the other ids as items when there are any.
std::vector<oriel_binary::Node> build_aggregate_delivery_receipt_nodes(std::span<const std::string> ids,
                                                                      const MessageInfo& first_info, bool available,
                                                                      std::int64_t t);

}  // namespace oriel::receipt
