#include "app_state/actions/chat_actions.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "oriel/events/block_pool.hpp"
#include "oriel_appstate/decode.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/time.hpp"

namespace oriel::app_state {
namespace {

using oriel_appstate::Mutation;
using oriel_binary::Jid;
using oriel_proto::SyncActionValue;
using oriel_core::time::UtcDateTime;

const auto& chat_actions_log() {
  static const auto logger = oriel_core::log::logger("Client/ChatActions");
  return logger;
}

bool is_set(const Mutation& m) { return m.operation == oriel_proto::SyncdMutation::Operation::SET; }

// The action's time; an action value without one is dated at the Unix epoch.
UtcDateTime timestamp_of(const Mutation& m) {
  const std::int64_t ms = m.action_value ? m.action_value->timestamp.value_or(0) : 0;
  return oriel_core::time::from_millis_or_now(ms);
}

// The member `field` of the action value, or null when the value or the member is absent.
template <class Action>
const Action* member_of(const Mutation& m, oriel_proto::Box<Action> SyncActionValue::* field) {
  if (!m.action_value) return nullptr;
  const auto& member = (*m.action_value).*field;
  return member ? &*member : nullptr;
}

// A shared copy of `action` for an event, in a pooled block.
template <class Action>
std::shared_ptr<const Action> shared_copy(const Action& action) {
  return events::detail::make_pooled_shared<const Action>(action);
}

// A copy of the member `field` of the action value, or null when the value or the member is
// absent.
template <class Action>
std::shared_ptr<const Action> copy_of(const Mutation& m, oriel_proto::Box<Action> SyncActionValue::* field) {
  const Action* member = member_of(m, field);
  return member ? shared_copy(*member) : nullptr;
}

enum class Kind {
  None,
  Pin,
  Mute,
  Archive,
  Star,
  MarkChatAsRead,
  DeleteChat,
  ClearChat,
  UserStatusMute,
  DeleteMessageForMe,
  Contact,
};

// Whether `text` is exactly the literal `lit` (a comparison of known length, no call).
template <std::size_t N>
bool is_literal(std::string_view text, const char (&lit)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), lit, N - 1) == 0;
}

// Index element 0 to kind (None for any other), compared byte for byte. Every mutation of
// a sync passes here, so the candidate is picked by length and first byte: one comparison.
Kind chat_kind(std::string_view name) {
  const auto is = [name](const auto& lit, Kind k) { return is_literal(name, lit) ? k : Kind::None; };
  switch (name.size()) {
    case 3: return is("pin", Kind::Pin);
    case 4: return name[0] == 's' ? is("star", Kind::Star) : is("mute", Kind::Mute);
    case 6: return is("pin_v1", Kind::Pin);
    case 7: return name[0] == 'a' ? is("archive", Kind::Archive) : is("contact", Kind::Contact);
    case 9: return is("clearChat", Kind::ClearChat);
    case 10: return is("deleteChat", Kind::DeleteChat);
    case 14:
      return name[0] == 'm' ? is("markChatAsRead", Kind::MarkChatAsRead) : is("userStatusMute", Kind::UserStatusMute);
    case 17: return is("mark_chat_as_read", Kind::MarkChatAsRead);
    case 18: return is("deleteMessageForMe", Kind::DeleteMessageForMe);
    default: return Kind::None;
  }
}

// An index flag: "1" is true, any other text or a missing element false.
bool flag_at(const std::vector<std::string>& index, std::size_t i) { return i < index.size() && is_literal(index[i], "1"); }

// The message key of an index, its id still in the index.
struct MessageKeyView {
  std::string_view message_id;
  bool from_me = false;
  std::optional<Jid> participant;
};

// Fills `out`; false, after a warning, for a key parse_message_key_fields refuses.
bool read_message_key(std::string_view name, const std::vector<std::string>& index, MessageKeyView& out) {
  if (index.size() <= 4) {
    chat_actions_log()->warn("Skipping {} mutation: expected 5 index elements, got {}", name, index.size());
    return false;
  }
  out.message_id = index[2];
  out.from_me = is_literal(index[3], "1");
  if (!is_literal(index[4], "0")) {
    auto participant = Jid::from_str(index[4]);
    if (!participant) {
      chat_actions_log()->warn("Skipping {} mutation: malformed participant JID '{}'", name, index[4]);
      return false;
    }
    out.participant = std::move(*participant);
  }
  return true;
}

// Initialises a CompactString member of an event built in place straight from `text`: the
// conversion's result is the member itself, so no temporary is built, moved and destroyed.
struct CompactCopy {
  std::string_view text;
  operator oriel_binary::CompactString() const { return oriel_binary::CompactString(text); }  // NOLINT
};

// Raises the event of a chat-addressed action (jid, timestamp, action, from_full_sync).
template <class Event, class Action>
void raise_chat_event(const events::CoreEventBus& bus, const Mutation& m, oriel_proto::Box<Action> SyncActionValue::* field,
                      Jid&& jid, UtcDateTime timestamp, bool full_sync) {
  const Action* action = member_of(m, field);
  // Nobody listening for the kind: the action is not even copied.
  if (!action || !bus.has_handler_for(Event::kKind)) return;
  // Built in the event's block: jid, timestamp, action, full sync (the members in order).
  bus.dispatch_in_place<Event>(std::move(jid), timestamp, shared_copy(*action), full_sync);
}

template <class Event, class Action>
void raise_message_event(const events::CoreEventBus& bus, const Mutation& m, oriel_proto::Box<Action> SyncActionValue::* field,
                         std::string_view name, Jid&& chat, UtcDateTime timestamp, bool full_sync) {
  const Action* action = member_of(m, field);
  if (!action) return;
  // The key is read (and a malformed one reported) whether or not anybody listens.
  MessageKeyView key;
  if (!read_message_key(name, m.index, key) || !bus.has_handler_for(Event::kKind)) return;
  // Built in the event's block: chat, participant, message id, from me, timestamp, action,
  // full sync (the members in order).
  bus.dispatch_in_place<Event>(std::move(chat), std::move(key.participant), CompactCopy{key.message_id}, key.from_me,
                               timestamp, shared_copy(*action), full_sync);
}

// The optional message range of a clear or delete action; present is whether the action
// itself is.
template <class Action>
std::pair<bool, std::shared_ptr<const oriel_proto::SyncActionMessageRange>> range_of(
    const Mutation& m, oriel_proto::Box<Action> SyncActionValue::* field) {
  if (!m.action_value) return {false, nullptr};
  const auto& member = (*m.action_value).*field;
  if (!member) return {false, nullptr};
  if (!member->sync_action_message_range) return {true, nullptr};
  return {true, shared_copy(*member->sync_action_message_range)};
}

}  // namespace

namespace chat_actions {

std::optional<MessageKeyFields> parse_message_key_fields(std::string_view name, const std::vector<std::string>& index) {
  MessageKeyView key;
  if (!read_message_key(name, index, key)) return std::nullopt;
  return MessageKeyFields{std::string(key.message_id), key.from_me, std::move(key.participant)};
}

bool dispatch_chat_mutation(const events::CoreEventBus& bus, const Mutation& m, bool full_sync) {
  if (!is_set(m) || m.index.empty()) return false;
  const std::string_view name = m.index[0];
  const Kind kind = chat_kind(name);
  if (kind == Kind::None) return false;
  const UtcDateTime timestamp = timestamp_of(m);
  if (m.index.size() == 1) {
    chat_actions_log()->warn("Skipping chat mutation '{}': missing JID in index", name);
    return true;
  }
  auto parsed = Jid::from_str(m.index[1]);
  if (!parsed) {
    chat_actions_log()->warn("Skipping chat mutation '{}': malformed JID '{}'", name, m.index[1]);
    return true;
  }
  // Each case raises at most one event and takes the JID over.
  Jid& jid = *parsed;
  switch (kind) {
    case Kind::Pin:
      raise_chat_event<events::PinUpdate>(bus, m, &SyncActionValue::pin_action, std::move(jid), timestamp, full_sync);
      break;
    case Kind::Mute:
      raise_chat_event<events::MuteUpdate>(bus, m, &SyncActionValue::mute_action, std::move(jid), timestamp, full_sync);
      break;
    case Kind::Archive:
      raise_chat_event<events::ArchiveUpdate>(bus, m, &SyncActionValue::archive_chat_action, std::move(jid), timestamp,
                                              full_sync);
      break;
    case Kind::MarkChatAsRead:
      raise_chat_event<events::MarkChatAsReadUpdate>(bus, m, &SyncActionValue::mark_chat_as_read_action, std::move(jid),
                                                     timestamp, full_sync);
      break;
    case Kind::Contact:
      raise_chat_event<events::ContactUpdate>(bus, m, &SyncActionValue::contact_action, std::move(jid), timestamp,
                                              full_sync);
      break;
    case Kind::Star:
      raise_message_event<events::StarUpdate>(bus, m, &SyncActionValue::star_action, name, std::move(jid), timestamp,
                                              full_sync);
      break;
    case Kind::DeleteMessageForMe:
      raise_message_event<events::DeleteMessageForMeUpdate>(bus, m, &SyncActionValue::delete_message_for_me_action,
                                                            name, std::move(jid), timestamp, full_sync);
      break;
    case Kind::None:
      break;
    case Kind::ClearChat: {
      auto [present, range] = range_of(m, &SyncActionValue::clear_chat_action);
      if (!present) break;
      bus.dispatch(events::ClearChatUpdate{.jid = jid,
                                           .delete_starred = flag_at(m.index, 2),
                                           .delete_media = flag_at(m.index, 3),
                                           .timestamp = timestamp,
                                           .action = std::move(range),
                                           .from_full_sync = full_sync});
      break;
    }
    case Kind::DeleteChat: {
      auto [present, range] = range_of(m, &SyncActionValue::delete_chat_action);
      if (!present) break;
      // Media go with the chat unless the index says "0".
      const bool delete_media = !(m.index.size() > 2 && m.index[2] == "0");
      bus.dispatch(events::DeleteChatUpdate{.jid = jid,
                                            .delete_media = delete_media,
                                            .timestamp = timestamp,
                                            .action = std::move(range),
                                            .from_full_sync = full_sync});
      break;
    }
    case Kind::UserStatusMute: {
      auto action = copy_of(m, &SyncActionValue::user_status_mute_action);
      if (!action) break;
      const bool muted = action->field_1.value_or(false);
      bus.dispatch(events::UserStatusMuteUpdate{.jid = jid,
                                                .muted = muted,
                                                .timestamp = timestamp,
                                                .action = std::move(action),
                                                .from_full_sync = full_sync});
      break;
    }
  }
  return true;
}

}  // namespace chat_actions

namespace labels {

bool dispatch_label_mutation(const events::CoreEventBus& bus, const Mutation& m, bool full_sync) {
  if (!is_set(m) || m.index.empty()) return false;
  const std::string_view name = m.index[0];
  const bool edit = name == "label_edit";
  if (!edit && name != "label_jid") return false;
  const UtcDateTime timestamp = timestamp_of(m);
  if (m.index.size() == 1) {
    chat_actions_log()->warn("Skipping label mutation '{}': missing label id in index", name);
    return true;
  }
  const std::string& label_id = m.index[1];
  if (edit) {
    if (auto action = copy_of(m, &SyncActionValue::label_edit_action)) {
      bus.dispatch(events::LabelEditUpdate{
          .label_id = label_id, .timestamp = timestamp, .action = std::move(action), .from_full_sync = full_sync});
    }
    return true;
  }
  if (m.index.size() <= 2) {
    chat_actions_log()->warn("Skipping label_jid mutation: missing chat JID in index");
    return true;
  }
  auto chat = Jid::from_str(m.index[2]);
  if (!chat) {
    chat_actions_log()->warn("Skipping label_jid mutation: malformed chat JID '{}'", m.index[2]);
    return true;
  }
  if (auto action = copy_of(m, &SyncActionValue::label_association_action)) {
    bus.dispatch(events::LabelAssociationUpdate{.label_id = label_id,
                                                .jid = std::move(*chat),
                                                .timestamp = timestamp,
                                                .action = std::move(action),
                                                .from_full_sync = full_sync});
  }
  return true;
}

}  // namespace labels
}  // namespace oriel::app_state
