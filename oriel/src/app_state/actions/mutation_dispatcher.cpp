/*
 * Routes one app-state mutation by the first element of its index. The salt record is tried first,
 * because its removal matters too; after it removals are dropped, and a set goes to the chat
 * dispatcher, the label dispatcher and last the push name, where the first taker ends the walk.
 * Salt and push name are written to the device record as commands to the persistence manager, and
 * each write is awaited before the next step. The push name also raises an event, and presence
 * follows when the record held no name before.
 */
#include "app_state/actions/mutation_dispatcher.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app_state/actions/chat_actions.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_appstate/decode.hpp"
#include "oriel_core/log.hpp"
#include "presence/presence_port.hpp"

namespace oriel::app_state::actions {
namespace {

namespace asio = boost::asio;
using oriel_appstate::Mutation;

const auto& log() {
  static const auto logger = oriel_core::log::logger("Client/AppState");
  return logger;
}

bool is_set(const Mutation& m) { return m.operation == oriel_proto::SyncdMutation::Operation::SET; }

}  // namespace

asio::awaitable<void> MutationDispatcher::dispatch_mutation(const Mutation& m, bool full_sync) {
  // Must stay ahead of the reads of index[0] below, which an empty index does not have.
  if (m.index.empty()) co_return;
  if (m.index[0] == "nct_salt_sync") {
    co_await nct_salt(m);
    co_return;
  }
  // A removal of anything but the salt has no effect here.
  if (!is_set(m)) co_return;
  const auto bus = ctx_.event_bus();
  if (chat_actions::dispatch_chat_mutation(bus, m, full_sync)) co_return;
  if (labels::dispatch_label_mutation(bus, m, full_sync)) co_return;
  if (m.index[0] == "setting_pushName") co_await push_name(m);
}

asio::awaitable<void> MutationDispatcher::nct_salt(const Mutation& m) {
  const auto& pm = ctx_.persistence_manager();
  if (!is_set(m)) {
    log()->debug("Removing NCT salt via app state sync");
    store::DeviceCommand clear(store::DeviceCommand::SetNctSalt{std::nullopt});
    co_await pm->process_command(std::move(clear));
    co_return;
  }
  // Both the action value and the message inside it can be absent; either way the pointer is null
  // and one check covers both.
  const auto* action = m.action_value ? m.action_value->nct_salt_sync_action.get() : nullptr;
  if (action == nullptr || !action->salt) {
    log()->warn("nct_salt_sync mutation missing salt in action value");
    co_return;
  }
  // An empty salt leaves the stored one in place. A removal is what clears it.
  if (action->salt->empty()) {
    log()->warn("nct_salt_sync mutation has empty salt, ignoring");
    co_return;
  }
  log()->debug("Stored NCT salt via app state sync ({} bytes)", action->salt->size());
  store::DeviceCommand set(store::DeviceCommand::SetNctSalt{*action->salt});
  co_await pm->process_command(std::move(set));
}

asio::awaitable<void> MutationDispatcher::push_name(const Mutation& m) {
  const auto* setting = m.action_value ? m.action_value->push_name_setting.get() : nullptr;
  if (setting == nullptr || !setting->name) co_return;
  const auto& pm = ctx_.persistence_manager();
  // Both names are copies: the snapshot is a temporary that is released at the end of its
  // statement, and the strings are needed after the awaits below.
  std::string new_name = *setting->name;
  std::string old_name = pm->get_device_snapshot()->device.push_name;
  if (new_name == old_name) {
    log()->debug("Push name mutation received but name unchanged: '{}'", new_name);
    co_return;
  }
  log()->debug("Persisting push name from app state mutation: '{}' (old='{}')", new_name, old_name);
  // Record, event, presence: in this order. The command is a named local: a temporary
  // argument of an awaited call would not outlive the suspension.
  store::DeviceCommand command(store::DeviceCommand::SetPushName{new_name});
  co_await pm->process_command(std::move(command));
  // Read before old_name is moved into the event.
  const bool first = old_name.empty();
  ctx_.event_bus().dispatch(
      events::SelfPushNameUpdated{.from_server = true, .old_name = std::move(old_name), .new_name = new_name});
  if (!first || !presence_) co_return;
  log()->debug("Sending presence after receiving initial pushname from app state sync");
  auto sent = co_await presence_->set_available();
  if (!sent) log()->warn("Failed to send presence after pushname sync: {}", sent.error().chain_text());
}

}  // namespace oriel::app_state::actions
