#include "oriel/nack/nack.hpp"

#include <array>

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"

namespace oriel::nack {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;

namespace {
struct ReasonRow {
  std::string_view name;
  std::uint32_t code;
};
constexpr std::array<ReasonRow, 15> kReasons{{
    {"StaleGroupAddressingMode", 421},
    {"NewChatMessagesCapped", 475},
    {"ParsingError", 487},
    {"UnrecognizedStanza", 488},
    {"UnrecognizedStanzaClass", 489},
    {"UnrecognizedStanzaType", 490},
    {"InvalidProtobuf", 491},
    {"InvalidHostedCompanionStanza", 493},
    {"MissingMessageSecret", 495},
    {"SignalErrorOldCounter", 496},
    {"MessageDeletedOnPeer", 499},
    {"UnhandledError", 500},
    {"UnsupportedAdminRevoke", 550},
    {"UnsupportedLIDGroup", 551},
    {"DBOperationFailed", 552},
}};
}  // namespace

std::uint32_t NackReason::code() const { return value_ == Unknown ? code_ : kReasons[value_].code; }

std::string NackReason::debug() const {
  if (value_ == Unknown) return fmt::format("Unknown({})", code_);
  return std::string(kReasons[value_].name);
}

NackReason NackReason::from_name(std::string_view name) {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    if (kReasons[i].name == name) return NackReason(static_cast<Value>(i));
  }
  return NackReason(UnhandledError);
}

StanzaResponseError StanzaResponseError::missing_attribute(std::string_view name) {
  StanzaResponseError e(Kind::MissingAttribute, fmt::format("stanza is missing required '{}' attribute", name));
  e.attribute_ = std::string(name);
  return e;
}
StanzaResponseError StanzaResponseError::missing_local_identity() {
  return {Kind::MissingLocalIdentity, "the local device identity is unavailable"};
}
StanzaResponseError StanzaResponseError::unsupported_stanza_class() {
  return {Kind::UnsupportedStanzaClass, "the stanza class does not support this response"};
}
StanzaResponseError StanzaResponseError::encode() { return {Kind::Encode, "failed to encode stanza response"}; }
StanzaResponseError StanzaResponseError::client(const oriel_core::Error& error) {
  return {Kind::Client, error.message(), error.shared_cause()};
}

std::expected<std::string, StanzaResponseError> required_stanza_attr(const NodeRef& node, std::string_view name) {
  const auto* v = node.get_attr(name);
  if (v == nullptr) return std::unexpected(StanzaResponseError::missing_attribute(name));
  if (v->jid() != nullptr) return v->to_string();
  if (v->str()->view().empty()) return std::unexpected(StanzaResponseError::missing_attribute(name));
  return std::string(v->str()->view());
}

std::expected<NackSource, StanzaResponseError> NackSource::from_message(const oriel_core::types::MessageInfo& info) {
  if (info.id.empty()) return std::unexpected(StanzaResponseError::missing_attribute("id"));
  NackSource s;
  s.class_name = "message";
  s.id = info.id;
  s.to = info.source.chat;
  if (info.source.is_group || info.source.chat.is_status_broadcast()) s.participant = info.source.sender;
  return s;
}

std::expected<NackSource, StanzaResponseError> NackSource::from_node(const NodeRef& node, NackReason reason) {
  const std::string_view tag = node.tag.view();
  if (reason.value() != NackReason::UnrecognizedStanza && tag != "message" && tag != "receipt" &&
      tag != "notification") {
    return std::unexpected(StanzaResponseError::unsupported_stanza_class());
  }
  NackSource s;
  s.class_name = std::string(tag);
  auto id = required_stanza_attr(node, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  s.id = std::move(*id);
  const auto* from = node.get_attr("from");
  std::optional<Jid> to = from != nullptr ? from->to_jid() : std::nullopt;
  if (!to || (from->str() != nullptr && from->str()->view().empty())) {
    return std::unexpected(StanzaResponseError::missing_attribute("from"));
  }
  s.to = std::move(*to);
  if (const auto* p = node.get_attr("participant")) s.participant = p->to_jid();
  if (const auto* t = node.get_attr("type")) s.stanza_type = t->to_string();
  return s;
}

Node build_nack_node(const NackSource& source, const Jid& from, NackReason reason,
                     std::optional<std::int32_t> failure_reason) {
  NodeBuilder b = NodeBuilder("ack")
                      .attr("class", source.class_name)
                      .attr("id", source.id)
                      .attr("from", from)
                      .attr("to", source.to)
                      .attr("error", reason.code());
  if (source.participant) b = std::move(b).attr("participant", *source.participant);
  if (source.stanza_type && !source.stanza_type->empty()) b = std::move(b).attr("type", *source.stanza_type);
  if (reason.value() == NackReason::InvalidProtobuf && failure_reason) {
    b = std::move(b).children(std::vector<Node>{NodeBuilder("meta").attr("failure_reason", *failure_reason).build()});
  }
  return std::move(b).build();
}

std::expected<Node, StanzaResponseError> build_stanza_nack(const NodeRef& node, const std::optional<Jid>& own_pn,
                                                          NackReason reason, std::optional<std::int32_t> failure_reason) {
  if (!own_pn) return std::unexpected(StanzaResponseError::missing_local_identity());
  auto source = NackSource::from_node(node, reason);
  if (!source) return std::unexpected(std::move(source.error()));
  return build_nack_node(*source, *own_pn, reason, failure_reason);
}

std::expected<Node, StanzaResponseError> build_message_nack(const oriel_core::types::MessageInfo& info,
                                                           const std::optional<Jid>& own_pn, NackReason reason,
                                                           std::optional<std::int32_t> failure_reason) {
  if (!own_pn) return std::unexpected(StanzaResponseError::missing_local_identity());
  auto source = NackSource::from_message(info);
  if (!source) return std::unexpected(std::move(source.error()));
  return build_nack_node(*source, *own_pn, reason, failure_reason);
}

}  // namespace oriel::nack
