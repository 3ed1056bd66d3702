#include "receipt/delivery_receipt.hpp"

#include <string_view>
#include <unordered_map>

#include "receipt/receipt_parse.hpp"
#include "receipt/receipt_kinds.hpp"

namespace oriel::receipt {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;

namespace {

bool is_peer(const MessageInfo& info) {
  return info.category && info.category->kind == oriel_core::types::MessageCategory::Kind::Peer;
}
bool is_newsletter(const MessageInfo& info) { return info.source.chat.server == Server::Newsletter; }

// The receipt's "to", "type", "recipient" and "participant", which also key the groups.
struct ReceiptAddress {
  Jid to;
  std::optional<std::string_view> type;
  std::optional<Jid> recipient;
  std::optional<Jid> participant;
  bool status = false;
};

ReceiptAddress address_of(const MessageInfo& info, bool available) {
  ReceiptAddress a;
  const auto& src = info.source;
  a.status = is_status_post(info);
  const bool group_like = src.is_group || a.status;
  a.to = group_like ? src.chat : src.sender;
  if (is_peer(info)) {
    a.type = "peer_msg";
  } else if (src.is_self_fanout()) {
    a.type = "sender";
  } else if (!available && !a.status) {
    a.type = "inactive";
  }
  if (!is_peer(info) && src.is_self_fanout() && src.recipient) a.recipient = src.recipient->to_non_ad();
  if (group_like) a.participant = src.sender;
  return a;
}

NodeBuilder builder_of(const ReceiptAddress& a) {
  NodeBuilder b = NodeBuilder("receipt").attr("to", a.to);
  if (a.type) b = std::move(b).attr("type", *a.type);
  if (a.recipient) b = std::move(b).attr("recipient", *a.recipient);
  if (a.participant) b = std::move(b).attr("participant", *a.participant);
  if (a.status) b = std::move(b).attr("context", "status");
  return b;
}

}  // namespace

MessageAck classify_message_ack(const MessageInfo& info) {
  if (info.id.empty() || is_newsletter(info)) return MessageAck::None;
  if (info.source.is_bot_authored_non_bot_chat()) return MessageAck::TransportAck;
  if (is_peer(info) || !info.source.is_from_me || info.source.is_self_fanout()) return MessageAck::Receipt;
  return is_status_post(info) ? MessageAck::None : MessageAck::TransportAck;
}

NodeBuilder delivery_receipt_builder(const MessageInfo& info, bool available) {
  return builder_of(address_of(info, available));
}

std::optional<Node> prepare_delivery_receipt(const MessageInfo& info, bool available) {
  if (info.id.empty() || is_newsletter(info)) return std::nullopt;
  if (info.source.is_from_me && !is_peer(info) && !info.source.is_self_fanout()) return std::nullopt;
  return delivery_receipt_builder(info, available).attr("id", info.id).build();
}

std::vector<DeliveryReceiptGroup> group_delivery_receipts(std::span<const SharedMessageInfo> infos, bool available) {
  std::vector<DeliveryReceiptGroup> groups;
  // The key's texts joined by a byte no JID or type text holds.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& info : infos) {
    if (!info) continue;
    const ReceiptAddress a = address_of(*info, available);
    std::string key = a.to.to_string();
    key += '\0';
    key += a.type.value_or("");
    key += '\0';
    if (a.recipient) key += a.recipient->to_string();
    key += '\0';
    if (a.participant) key += a.participant->to_string();
    auto [it, added] = index.try_emplace(std::move(key), groups.size());
    if (added) groups.push_back(DeliveryReceiptGroup{info, {}});
    groups[it->second].ids.push_back(info->id);
  }
  return groups;
}

std::vector<Node> build_aggregate_delivery_receipt_nodes(std::span<const std::string> ids, const MessageInfo& first_info,
                                                         bool available, std::int64_t t) {
  std::vector<Node> out;
  if (ids.empty()) return out;
  const ReceiptAddress address = address_of(first_info, available);
  out.reserve((ids.size() + kAggregateReceiptIds - 1) / kAggregateReceiptIds);
  for (std::size_t start = 0; start < ids.size(); start += kAggregateReceiptIds) {
    const auto chunk = ids.subspan(start, std::min(kAggregateReceiptIds, ids.size() - start));
    NodeBuilder b = builder_of(address).attr("id", chunk.front()).attr("t", t);
    if (chunk.size() > 1) {
      b = std::move(b).children(
          std::vector<Node>{NodeBuilder("list").children(build_receipt_item_nodes(chunk.subspan(1))).build()});
    }
    out.push_back(std::move(b).build());
  }
  return out;
}

}  // namespace oriel::receipt
