#include "send/metadata.hpp"

#include <string>

#include "oriel_binary/builder.hpp"
#include "oriel_core/messages/proto_helpers.hpp"

namespace oriel::send {
namespace {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using oriel_proto::Message;

// The business timestamp is counted from this offset; earlier times give "0".
constexpr std::uint64_t kPrivacyModeEpoch = 77980457;

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::optional<std::string_view> named_flow(std::string_view button) {
  struct Entry {
    std::string_view button, name;
  };
  static constexpr Entry kNamed[] = {
      {"review_and_pay", "order_details"},   {"review_order", "order_status"},
      {"order_status", "order_status"},      {"payment_info", "payment_info"},
      {"payment_status", "payment_status"},  {"payment_method", "payment_method"},
      {"payment_reminder", "payment_reminder"},
  };
  for (const auto& e : kNamed) {
    if (e.button == button) return e.name;
  }
  return std::nullopt;
}

bool has_visible_text(const oriel_proto::InteractiveMessage& im) {
  if (im.body && non_empty(im.body->field_1)) return true;
  if (im.footer && non_empty(im.footer->field_1)) return true;
  if (im.header) {
    if (non_empty(im.header->field_1)) return true;
    if (im.header->media.index() == oriel_proto::InteractiveMessage_Header::kImageMessage) return true;
  }
  return false;
}

NodeBuilder biz_base(std::string ts) {
  return NodeBuilder("biz").attr("actual_actors", "2").attr("host_storage", "2").attr("privacy_mode_ts", std::move(ts));
}

}  // namespace

StanzaMetadata infer_stanza_metadata(const Message& message) {
  StanzaMetadata out;
  out.edit = oriel_core::types::EditAttribute::infer_from_message(message);
  NodeBuilder meta("meta");
  bool any = false;
  auto add = [&](std::string_view k, std::string_view v) {
    meta = std::move(meta).attr(k, v);
    any = true;
  };
  if (message.poll_creation_message_49 || message.poll_creation_message_60 || message.poll_creation_message_64) {
    add("polltype", "creation");
  } else if (message.poll_update_message && message.poll_update_message->vote) {
    add("polltype", "vote");
  } else if (message.event_message) {
    add("event_type", "creation");
  } else if (message.enc_event_response_message) {
    add("event_type", "response");
  } else if (message.secret_encrypted_message && message.secret_encrypted_message->kind &&
             static_cast<int>(*message.secret_encrypted_message->kind) == 1) {
    add("event_type", "edit");
  } else if (message.protocol_message && message.protocol_message->member_label) {
    add("appdata", "member_tag");
    add("tag_reason", non_empty(message.protocol_message->member_label->label) ? "user_update" : "user_delete");
  }
  if (oriel_core::proto_helpers::MessageExt::is_view_once(message)) add("view_once", "true");
  if (any) out.meta = std::move(meta).build();
  return out;
}

std::optional<Node> infer_biz_node(const Message& message, std::uint64_t now_secs) {
  const oriel_proto::InteractiveMessage* im = nullptr;
  if (message.future_proof_message_53 && message.future_proof_message_53->message &&
      message.future_proof_message_53->message->interactive_message) {
    im = message.future_proof_message_53->message->interactive_message.get();
  } else if (message.interactive_message) {
    im = message.interactive_message.get();
  }
  if (im == nullptr) return std::nullopt;
  using IM = oriel_proto::InteractiveMessage;
  const std::size_t kind = im->kind.index();
  if (kind == 0 || kind == IM::kShopMessage) return std::nullopt;

  std::string ts = now_secs < kPrivacyModeEpoch ? std::string("0") : std::to_string(now_secs - kPrivacyModeEpoch);
  bool full = false;
  if (kind == IM::kNativeFlowMessage) {
    const auto& flow = std::get<IM::kNativeFlowMessage>(im->kind);
    if (flow && !flow->native_flow_button.empty()) {
      const auto& name = flow->native_flow_button.front().name;
      if (!name) return std::nullopt;
      if (const auto mapped = named_flow(*name)) {
        return biz_base(std::move(ts)).attr("native_flow_name", *mapped).build();
      }
      full = true;
    }
  }
  if (!full && !has_visible_text(*im)) return std::nullopt;

  std::vector<Node> interactive_children;
  interactive_children.push_back(NodeBuilder("native_flow").attr("v", "9").attr("name", "mixed").build());
  std::vector<Node> children;
  children.push_back(
      NodeBuilder("interactive").attr("type", "native_flow").attr("v", "1").children(std::move(interactive_children)).build());
  children.push_back(NodeBuilder("quality_control").attr("source_type", "third_party").build());
  return biz_base(std::move(ts)).children(std::move(children)).build();
}

std::vector<Node> build_extra_stanza_nodes(const Jid& to, std::optional<Node> meta, std::optional<Node> biz,
                                           std::vector<Node> extra) {
  if (!meta && !biz) return extra;
  const bool bot = biz && to.server != Server::Group;
  std::vector<Node> out;
  out.reserve(extra.size() + (meta ? 1 : 0) + (biz ? 1 : 0) + (bot ? 1 : 0));
  if (meta) out.push_back(std::move(*meta));
  if (bot) out.push_back(NodeBuilder("bot").attr("biz_bot", "1").build());
  if (biz) out.push_back(std::move(*biz));
  for (Node& n : extra) out.push_back(std::move(n));
  return out;
}

Jid dm_stanza_to(const Jid& wire, const Jid& given) {
  if (wire.server == Server::Lid || given.server == Server::Lid) return wire;
  return given.to_non_ad();
}

bool is_self_dm_recipient(const Jid& recipient, const Jid& own_pn, const std::optional<Jid>& own_lid) {
  if (recipient.server == Server::Pn) return recipient.user_view() == own_pn.user_view();
  if (recipient.server == Server::Lid) return own_lid && own_lid->user_view() == recipient.user_view();
  return false;
}

}  // namespace oriel::send
