#include "call/call_service.hpp"

#include <spdlog/spdlog.h>

#include "oriel/events/block_pool.hpp"
#include "oriel/events/event.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/stanza/call.hpp"
#include "oriel_core/stanza/group_call.hpp"

namespace oriel::call {

namespace asio = boost::asio;
namespace sc = oriel_core::stanza::call;
using oriel_binary::NodeRef;
using oriel_core::types::call::CallActionTag;
using oriel_core::types::call::IncomingCall;
using Parsed = std::expected<bool, oriel_core::Error>;
// The parsed stanza, made in the event's pooled block so that the event takes it without a copy.
using CallBlock = std::shared_ptr<IncomingCall>;

namespace {

const std::shared_ptr<spdlog::logger>& call_log() {
  static const auto log = oriel_core::log::logger("oriel::handlers::call");
  return log;
}

// A stanza that gave no call: logged. True when there is no call to go on with.
bool settle_without_call(const Parsed& parsed) {
  if (!parsed) {
    call_log()->warn("call: failed to parse stanza: {}", parsed.error().message());
    return true;
  }
  if (!*parsed) {
    call_log()->debug("call: ignoring unrecognized action (forward-compat)");
    return true;
  }
  return false;
}

bool is_offline_offer(const IncomingCall& call) {
  const auto tag = call.action.tag().value;
  return call.offline && (tag == CallActionTag::Offer || tag == CallActionTag::OfferNotice);
}

bool is_live_offer(const IncomingCall& call) {
  return !call.offline && call.action.tag().value == CallActionTag::Offer;
}

void log_received(const IncomingCall& call) {
  if (call_log()->should_log(spdlog::level::debug)) {
    call_log()->debug("call: received {} for {} from {}", call.action.tag().text(), call.action.call_id(),
                      oriel_binary::ObservedJid{call.from}.to_string());
  }
}

CallBlock new_call_block() { return events::detail::make_pooled_shared<IncomingCall>(); }

// An offline offer raises MissedCall; any other call IncomingCall with the whole stanza
// (the event shares `block`; nothing is raised when nobody listens for the kind).
void raise(const client::ClientContext& ctx, CallBlock&& block) {
  const auto bus = ctx.event_bus();
  const IncomingCall& call = *block;
  if (is_offline_offer(call)) {
    bus.dispatch(events::MissedCall{call.from, call.action.call_id(), call.timestamp});
    return;
  }
  if (!bus.has_handler_for(events::IncomingCall::kKind)) return;
  events::IncomingCall event{call.from, call.action.call_id(), call.timestamp, std::move(block)};
  bus.dispatch(std::move(event));
}

class CallHandler final : public client::StanzaHandler {
 public:
  explicit CallHandler(CallService& calls) : calls_(calls) {}
  std::string_view tag() const override { return "call"; }
  asio::awaitable<bool> handle(client::ClientContext&, client::SharedNode node, bool* ack_suppressed) override {
    return calls_.handle(std::move(node), ack_suppressed);
  }
  std::optional<bool> handle_at_once(client::ClientContext&, const client::SharedNode& node, bool*) override {
    return calls_.handle_at_once(node);
  }

 private:
  CallService& calls_;
};

}  // namespace

CallService::CallService(client::ClientContext& ctx) : ctx_(ctx) {}

void CallService::register_handlers(client::StanzaRouter& router) {
  router.register_handler(std::make_shared<CallHandler>(*this));
}

std::optional<bool> CallService::handle_at_once(const client::SharedNode& node) {
  const NodeRef& root = node->root();
  if (sc::find_typed_control(root)) return std::nullopt;
  CallActionTag tag;
  if (sc::find_action_child(root, &tag) && tag.value == CallActionTag::Offer && !root.get_attr("offline")) {
    return std::nullopt;
  }
  auto block = new_call_block();
  auto parsed = sc::parse_call_stanza_into(root, *block);
  if (settle_without_call(parsed)) return true;
  log_received(*block);
  raise(ctx_, std::move(block));
  return true;
}

asio::awaitable<bool> CallService::handle(client::SharedNode node, bool* ack_suppressed) {
  const NodeRef& root = node->root();
  // The typed control is claimed before anything waits, so the router sends no ack of its own.
  const auto control = sc::find_typed_control(root);
  std::optional<oriel_binary::Node> typed_ack;
  if (control) {
    typed_ack = oriel_core::stanza::group_call::build_call_control_ack(root, control->text());
    *ack_suppressed = true;
  }
  auto block = new_call_block();
  auto parsed = sc::parse_call_stanza_into(root, *block);
  if (!parsed && typed_ack) {
    if (auto sent = co_await ctx_.send_node(std::move(*typed_ack)); !sent) {
      call_log()->warn("call: failed to acknowledge malformed typed control: {}", sent.error().message());
    }
  }
  if (settle_without_call(parsed)) co_return true;
  const IncomingCall& call = *block;
  if (control) {
    if (!typed_ack) {
      call_log()->warn("call: {} stanza has no routable id; leaving it uncommitted", control->text());
      co_return true;
    }
    if (auto sent = co_await ctx_.send_node(std::move(*typed_ack)); !sent) {
      call_log()->warn("call: failed to send typed {} ack: {}", control->text(), sent.error().message());
      co_return true;
    }
  }
  log_received(call);
  if (is_live_offer(call)) {
    const bool lid_caller = call.from.server == oriel_binary::Server::Lid;
    auto own = lid_caller ? ctx_.lid() : ctx_.pn();
    if (auto receipt = sc::build_offer_ack_receipt(call, own)) {
      if (auto sent = co_await ctx_.send_node(std::move(*receipt)); !sent) {
        call_log()->warn("call: failed to send offer ack receipt: {}", sent.error().message());
      }
    }
  }
  raise(ctx_, std::move(block));
  co_return true;
}

}  // namespace oriel::call
