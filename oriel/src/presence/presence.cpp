// The presence and chat-state stanzas: building the own presence and subscriptions,
// reading incoming presence and chat states.

#include "presence/presence.hpp"

#include <fmt/format.h>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/int_parse.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/time.hpp"
#include "tctoken/tctoken.hpp"
#include "presence/presence_text.hpp"

namespace oriel::presence {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::NodeRef;

namespace {

std::optional<Jid> attr_jid(const NodeRef& node, std::string_view name) {
  const auto* value = node.get_attr(name);
  if (value == nullptr) return std::nullopt;
  return value->to_jid();
}

}  // namespace

std::string_view wire_text(PresenceStatus status) noexcept {
  return status == PresenceStatus::Available ? "available" : "unavailable";
}

PresenceError PresenceError::push_name_empty() {
  return PresenceError(Kind::PushNameEmpty, "cannot send presence without a push name set", nullptr);
}

PresenceError PresenceError::client(request::ClientError e) {
  std::string message = e.message();
  return PresenceError(Kind::Client, std::move(message), std::make_shared<const request::ClientError>(std::move(e)));
}

PresenceError PresenceError::other(oriel_core::Error e) {
  std::string message = e.message();
  return PresenceError(Kind::Other, std::move(message), std::make_shared<const oriel_core::Error>(std::move(e)));
}

std::string PresenceError::debug() const {
  switch (kind_) {
    case Kind::PushNameEmpty:
      return "PushNameEmpty";
    case Kind::Client:
      return fmt::format("Client({})", message());
    case Kind::Other:
      return fmt::format("Other({})", cause() ? cause()->chain_text() : message());
  }
  return "Other";
}

Node build_own_presence_node(PresenceStatus status, std::string_view push_name) {
  return NodeBuilder("presence").attr("type", wire_text(status)).attr("name", push_name).build();
}

Node build_subscription_node(const Jid& to, std::optional<std::span<const std::uint8_t>> token) {
  auto b = NodeBuilder("presence").attr("type", "subscribe").attr("to", to);
  if (token) b = std::move(b).children({tctoken::build_tc_token_node(*token)});
  return std::move(b).build();
}

std::optional<std::int64_t> parse_last(std::string_view text) noexcept {
  auto n = oriel_binary::parse_i64(text);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<events::UtcDateTime> utc_from_unix_seconds(std::int64_t seconds) noexcept {
  // Within the calendar's range the milliseconds fit easily; outside it they may not.
  constexpr std::int64_t kSecondsPerDay = 86'400;
  std::int64_t days = seconds / kSecondsPerDay;
  if (seconds % kSecondsPerDay < 0) --days;
  constexpr std::int64_t kMinDays = -12'687'429;  // -32767-01-01
  constexpr std::int64_t kMaxDays = 11'248'737;   // 32767-12-31
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return events::UtcDateTime(std::chrono::milliseconds(seconds * 1000));
}

std::optional<events::PresenceUpdate> read_presence(const NodeRef& node) {
  std::optional<Jid> from = attr_jid(node, "from");
  if (!from) return std::nullopt;
  events::PresenceUpdate update;
  update.from = std::move(*from);
  std::string scratch;
  if (const auto* type = node.get_attr("type")) update.unavailable = type->as_str(scratch) == "unavailable";
  if (const auto* last = node.get_attr("last")) {
    if (auto seconds = parse_last(last->as_str(scratch))) update.last_seen = utc_from_unix_seconds(*seconds);
  }
  return update;
}

std::string_view debug_name(ReceivedChatState state) noexcept {
  switch (state) {
    case ReceivedChatState::Typing:
      return "Typing";
    case ReceivedChatState::RecordingAudio:
      return "RecordingAudio";
    case ReceivedChatState::Idle:
      return "Idle";
  }
  return "Idle";
}

ReceivedChatState received_chat_state_from_child(const NodeRef& child) {
  if (child.tag.view() != "composing") return ReceivedChatState::Idle;
  const auto* media = child.get_attr("media");
  std::string scratch;
  if (media != nullptr && media->as_str(scratch) == "audio") return ReceivedChatState::RecordingAudio;
  return ReceivedChatState::Typing;
}

std::string ChatstateSource::debug() const {
  if (participant) return fmt::format("Group {{ from: {}, participant: {} }}", observed(from), observed(*participant));
  return fmt::format("User {{ from: {} }}", observed(from));
}

ChatstateParseError ChatstateParseError::unexpected_tag(std::string_view tag) {
  return ChatstateParseError(Kind::UnexpectedTag, fmt::format("expected <chatstate>, got <{}>", tag));
}
ChatstateParseError ChatstateParseError::missing_from() {
  return ChatstateParseError(Kind::MissingFrom, "missing required attribute 'from'");
}
ChatstateParseError ChatstateParseError::self_echo() {
  return ChatstateParseError(Kind::SelfEcho, "self-echo chatstate (has 'to' but no 'from')");
}
ChatstateParseError ChatstateParseError::invalid_jid(std::string_view error) {
  return ChatstateParseError(Kind::InvalidJid, fmt::format("invalid JID: {}", error));
}

std::expected<ChatstateStanza, ChatstateParseError> ChatstateStanza::parse(const NodeRef& node) {
  if (node.tag.view() != "chatstate") return std::unexpected(ChatstateParseError::unexpected_tag(node.tag.view()));
  std::optional<Jid> from = attr_jid(node, "from");
  if (!from) {
    if (attr_jid(node, "to")) return std::unexpected(ChatstateParseError::self_echo());
    return std::unexpected(ChatstateParseError::missing_from());
  }
  ChatstateStanza out;
  out.source.from = std::move(*from);
  out.source.participant = attr_jid(node, "participant");
  const auto* children = node.children();
  if (children != nullptr && !children->empty()) out.state = received_chat_state_from_child(children->front());
  return out;
}

events::ChatPresence chat_presence_event(const ChatstateStanza& stanza) {
  events::ChatPresence event;
  event.source.chat = stanza.source.from;
  event.source.sender = stanza.source.participant ? *stanza.source.participant : stanza.source.from;
  event.source.is_group = stanza.source.is_group();
  event.state = stanza.state == ReceivedChatState::Idle ? events::ChatPresenceState::Idle
                                                        : events::ChatPresenceState::Composing;
  event.media = stanza.state == ReceivedChatState::RecordingAudio ? events::ChatPresenceMedia::Audio
                                                                  : events::ChatPresenceMedia::Text;
  return event;
}

}  // namespace oriel::presence
