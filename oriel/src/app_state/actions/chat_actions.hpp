#pragma once

// The chat-action and label mutations of app-state sync turned into events. Both
// dispatchers are synchronous and stateless: they raise at most one event on the bus,
// before they return, and store or send nothing. True means the mutation was theirs (an
// event raised, or skipped for its content); false hands it to the next dispatcher.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oriel/events/event_bus.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel_appstate {
struct Mutation;
}

namespace oriel::app_state::chat_actions {

// Elements 2 to 4 of a message-addressed index ("star", "deleteMessageForMe").
struct MessageKeyFields {
  std::string message_id;
  bool from_me = false;
  std::optional<oriel_binary::Jid> participant;
};

bool dispatch_chat_mutation(const events::CoreEventBus& bus, const oriel_appstate::Mutation& mutation, bool full_sync);

// Nothing, after a warning, when the index is shorter than five elements or its
// participant is neither "0" nor a JID.
std::optional<MessageKeyFields> parse_message_key_fields(std::string_view name, const std::vector<std::string>& index);

}  // namespace oriel::app_state::chat_actions

namespace oriel::app_state::labels {

bool dispatch_label_mutation(const events::CoreEventBus& bus, const oriel_appstate::Mutation& mutation, bool full_sync);

}  // namespace oriel::app_state::labels
