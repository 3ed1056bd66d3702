// Fuzzes the reader of a received "call" stanza and the two answers built from it.
//
// Input: the stanza as the binary codec's node bytes (what marshal::unmarshal_ref reads: a
// marshalled payload without its leading flags byte).
//
// Properties, beyond "no crash":
// - a stanza without an action child gives no call; one with an action gives a call whose
//   action is that of the first action child, or an error;
// - the call's id is the stanza's "id" text (empty without one);
// - every token list of a relay holds at most 64 slots, a waiting room at most 128 users;
// - only an offer has a group_info and an offer receipt; a typed ack is built only for a
//   stanza with "id" and "from".
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "../fuzz_support.hpp"
#include "oriel_binary/marshal.hpp"
#include "oriel_core/stanza/call.hpp"

namespace {

namespace sc = oriel_core::stanza::call;
using oriel::fuzz::check;
using oriel_core::types::call::CallAction;
using oriel_core::types::call::CallActionTag;
using oriel_core::types::group_call::GroupCallUpdate;

void check_update(const GroupCallUpdate& update) {
  if (!update.relay) return;
  check(update.relay->tokens.size() <= 64);
  check(update.relay->auth_tokens.size() <= 64);
}

void check_call(const oriel_binary::NodeRef& root) {
  CallActionTag first;
  const bool has_action = sc::find_action_child(root, &first) != nullptr;
  auto parsed = sc::parse_call_stanza(root);
  if (!parsed) return;
  check(parsed->has_value() == (has_action && root.tag.view() == "call"));
  if (!*parsed) return;
  const auto& call = **parsed;
  check(call.action.tag() == first);
  const auto* id = root.get_attr("id");
  check(call.id == (id ? id->to_string() : std::string()));
  (void)call.action.call_id();
  if (const auto* update = call.action.get<CallAction::GroupUpdate>()) check_update(*update->update);
  if (const auto* room = call.action.get<CallAction::WaitingRoomUpdate>()) check(room->room->users.size() <= 128);
  const bool offer = first.value == CallActionTag::Offer;
  check(offer || !call.group_info);
  if (call.group_info) check_update(*call.group_info);
  check(sc::build_offer_ack_receipt(call, call.from).has_value() == offer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  oriel::fuzz::log_to_nothing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto root = oriel_binary::marshal::unmarshal_ref(std::span<const std::uint8_t>(data, size));
  if (!root) return 0;
  check_call(*root);
  if (auto control = sc::find_typed_control(*root)) {
    auto ack = sc::build_typed_call_ack(*root, control->text());
    if (ack) check(root->get_attr("id") && root->get_attr("from"));
  }
  return 0;
}
