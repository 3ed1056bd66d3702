#pragma once

// The presence stanzas and chat states, read and built without I/O: the account's own
// presence, a subscription to a contact's, an incoming presence turned into its event, and
// an incoming chat state parsed into its source and state. Pure; safe from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oriel/events/event.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"

namespace oriel::presence {

// ---- The own presence and subscriptions ----

enum class PresenceStatus : std::uint8_t { Available, Unavailable };
// "available", "unavailable".
std::string_view wire_text(PresenceStatus status) noexcept;

class PresenceError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { PushNameEmpty, Client, Other };

  // "cannot send presence without a push name set"
  static PresenceError push_name_empty();
  // The client error's own message; the error is the cause.
  static PresenceError client(request::ClientError e);
  // The chain's own message; the chain is the cause.
  static PresenceError other(oriel_core::Error e);

  Kind kind() const noexcept { return kind_; }
  // "PushNameEmpty", "Client(<message>)", "Other(<chain>)".
  std::string debug() const;

 private:
  PresenceError(Kind kind, std::string message, std::shared_ptr<const oriel_core::Error> cause)
      : oriel_core::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// <presence type name/>.
oriel_binary::Node build_own_presence_node(PresenceStatus status, std::string_view push_name);
// <presence type="subscribe" to>, with one <tctoken> child when `token` is given.
oriel_binary::Node build_subscription_node(const oriel_binary::Jid& to,
                                           std::optional<std::span<const std::uint8_t>> token);

// ---- Incoming presence ----

// A `last` text as signed seconds: an optional sign, then digits only; anything else, or an
// overflow, gives none.
std::optional<std::int64_t> parse_last(std::string_view text) noexcept;
// Unix seconds as a date-time (floor for negative values); none outside the calendar's
// years -32767 to 32767.
std::optional<events::UtcDateTime> utc_from_unix_seconds(std::int64_t seconds) noexcept;
// The event of a "presence" stanza, or none when its `from` is missing or not a JID.
std::optional<events::PresenceUpdate> read_presence(const oriel_binary::NodeRef& node);

// ---- Chat states ----

enum class ReceivedChatState : std::uint8_t { Typing, RecordingAudio, Idle };
// "Typing", "RecordingAudio", "Idle".
std::string_view debug_name(ReceivedChatState state) noexcept;
// "composing" with media="audio": RecordingAudio; "composing": Typing; any other tag: Idle.
ReceivedChatState received_chat_state_from_child(const oriel_binary::NodeRef& child);

// Who is typing: the chat (`from`), and for a group the member (`participant`).
struct ChatstateSource {
  oriel_binary::Jid from;
  std::optional<oriel_binary::Jid> participant;

  bool is_group() const noexcept { return participant.has_value(); }
  // "User { from: <jid> }" or "Group { from: <jid>, participant: <jid> }", JIDs in their
  // log-safe form.
  std::string debug() const;
  friend bool operator==(const ChatstateSource&, const ChatstateSource&) = default;
};

class ChatstateParseError : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { UnexpectedTag, MissingFrom, SelfEcho, InvalidJid };

  // "expected <chatstate>, got <{tag}>"
  static ChatstateParseError unexpected_tag(std::string_view tag);
  // "missing required attribute 'from'"
  static ChatstateParseError missing_from();
  // "self-echo chatstate (has 'to' but no 'from')"
  static ChatstateParseError self_echo();
  // "invalid JID: {error}"
  static ChatstateParseError invalid_jid(std::string_view error);

  Kind kind() const noexcept { return kind_; }

 private:
  ChatstateParseError(Kind kind, std::string message) : oriel_core::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

struct ChatstateStanza {
  ChatstateSource source;
  ReceivedChatState state = ReceivedChatState::Idle;

  // A "chatstate" stanza: `from` required (a `to` without it is the echo of our own),
  // `participant` optional (a bad one counts as absent), the state from the first child.
  static std::expected<ChatstateStanza, ChatstateParseError> parse(const oriel_binary::NodeRef& node);
  friend bool operator==(const ChatstateStanza&, const ChatstateStanza&) = default;
};

// What a chat-state callback receives: its own copy of the stanza's source and state.
struct ChatStateEvent {
  ChatstateSource source;
  ReceivedChatState state = ReceivedChatState::Idle;
};
using ChatstateCallback = std::function<void(ChatStateEvent)>;

// The bus event of a parsed stanza: chat `from`, sender the participant or `from`.
events::ChatPresence chat_presence_event(const ChatstateStanza& stanza);

}  // namespace oriel::presence
