// The own presence, the tracked subscriptions and their renewal, and the "presence" and
// "chatstate" handlers with the chat-state callbacks' fan-out.

#include "presence/presence_service.hpp"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/service/connection_state.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "post_login/unified_session_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "presence/presence_text.hpp"

namespace oriel::presence {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;

namespace {

std::shared_ptr<spdlog::logger> presence_log() { return oriel_core::log::logger("Client/Presence"); }
std::shared_ptr<spdlog::logger> chatstate_log() { return oriel_core::log::logger("Client/Chatstate"); }

// The port's error: the presence error's debug form, the error itself as the cause.
PresencePort::Result to_port(PresenceService::Outcome outcome) {
  if (outcome) return {};
  const PresenceError& e = outcome.error();
  return std::unexpected(oriel_core::Error(e.debug(), e));
}

class PresenceHandler final : public client::StanzaHandler {
 public:
  explicit PresenceHandler(PresenceService& service) : service_(service) {}
  std::string_view tag() const override { return "presence"; }
  asio::awaitable<bool> handle(client::ClientContext&, client::SharedNode node, bool*) override {
    service_.handle_presence(node->root());
    co_return true;
  }
  std::optional<bool> handle_at_once(client::ClientContext&, const client::SharedNode& node, bool*) override {
    service_.handle_presence(node->root());
    return true;
  }

 private:
  PresenceService& service_;
};

}  // namespace

// One registered callback and its running tasks.
struct PresenceService::CallbackSlot {
  explicit CallbackSlot(ChatstateCallback f) : callback(std::move(f)) {}
  const ChatstateCallback callback;
  std::atomic<std::uint32_t> running{0};
  std::atomic<std::uint64_t> dropped{0};
};

// Parses at once; takes the callbacks' read lock at once when it is free, else waits for it.
class ChatstateHandler final : public client::StanzaHandler {
 public:
  explicit ChatstateHandler(PresenceService& service) : service_(service) {}
  std::string_view tag() const override { return "chatstate"; }
  asio::awaitable<bool> handle(client::ClientContext&, client::SharedNode node, bool*) override {
    auto stanza = service_.parse_chatstate(node->root());
    if (!stanza) co_return true;
    PresenceService::Callbacks callbacks;
    {
      auto read = co_await service_.callbacks_lock_.read();
      callbacks = service_.callbacks_;
    }
    service_.handle_chatstate(*stanza, callbacks);
    co_return true;
  }
  std::optional<bool> handle_at_once(client::ClientContext&, const client::SharedNode& node, bool*) override {
    auto read = service_.callbacks_lock_.try_read();
    if (!read) return std::nullopt;
    auto stanza = service_.parse_chatstate(node->root());
    if (!stanza) return true;
    PresenceService::Callbacks callbacks = service_.callbacks_;
    read->unlock();
    service_.handle_chatstate(*stanza, callbacks);
    return true;
  }

 private:
  PresenceService& service_;
};

PresenceService::PresenceService(client::ClientContext& ctx, Needs needs) : ctx_(ctx), needs_(std::move(needs)) {}

void PresenceService::register_handlers(client::StanzaRouter& router) {
  router.register_handler(std::make_shared<PresenceHandler>(*this));
  router.register_handler(std::make_shared<ChatstateHandler>(*this));
}

// ---- The own presence ----

asio::awaitable<PresenceService::Outcome> PresenceService::set(PresenceStatus status) {
  auto alive = ctx_.keep_alive();
  auto log = presence_log();
  const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  const std::string push_name = snapshot->device.push_name;
  log->debug("send_presence called with push_name: '{}'", push_name);
  if (push_name.empty()) {
    log->warn("Cannot send presence: push_name is empty!");
    co_return std::unexpected(PresenceError::push_name_empty());
  }
  auto& flag = ctx_.connection().state().presence_available;
  if (status == PresenceStatus::Available) {
    co_await needs_.unified_sessions->send_unified_session();
    bool down = false;
    flag.compare_exchange_strong(down, true);
  } else {
    bool up = true;
    flag.compare_exchange_strong(up, false);
  }
  Node node = build_own_presence_node(status, push_name);
  log->debug("Sending presence stanza: <presence type=\"{}\" name=\"{}\"/>", wire_text(status), push_name);
  auto sent = co_await ctx_.send_node(std::move(node));
  if (!sent) co_return std::unexpected(PresenceError::client(std::move(sent.error())));
  co_return Outcome();
}

asio::awaitable<PresencePort::Result> PresenceService::set_available() {
  co_return to_port(co_await set(PresenceStatus::Available));
}

// ---- Subscriptions ----

asio::awaitable<Node> PresenceService::build_subscription_node(Jid jid) {
  auto alive = ctx_.keep_alive();
  auto token = co_await needs_.tc_tokens->lookup_tc_token_for_jid(jid);
  if (!token) co_return presence::build_subscription_node(jid, std::nullopt);
  co_return presence::build_subscription_node(jid, std::span<const std::uint8_t>(*token));
}

asio::awaitable<PresenceService::Outcome> PresenceService::re_subscribe(Jid jid) {
  auto alive = ctx_.keep_alive();
  bool followed = false;
  {
    auto held = co_await tracked_m_.lock();
    followed = std::find(tracked_.begin(), tracked_.end(), jid) != tracked_.end();
  }
  if (!followed) co_return Outcome();
  Node node = co_await build_subscription_node(std::move(jid));
  auto sent = co_await ctx_.send_node(std::move(node));
  if (!sent) co_return std::unexpected(PresenceError::client(std::move(sent.error())));
  co_return Outcome();
}

asio::awaitable<PresencePort::Result> PresenceService::re_subscribe_when_active(Jid jid) {
  co_return to_port(co_await re_subscribe(std::move(jid)));
}

asio::awaitable<PresenceService::Outcome> PresenceService::subscribe(Jid jid) {
  auto alive = ctx_.keep_alive();
  Node node = co_await build_subscription_node(jid);
  auto sent = co_await ctx_.send_node(std::move(node));
  if (!sent) co_return std::unexpected(PresenceError::client(std::move(sent.error())));
  auto held = co_await tracked_m_.lock();
  if (std::find(tracked_.begin(), tracked_.end(), jid) == tracked_.end()) tracked_.push_back(std::move(jid));
  co_return Outcome();
}

asio::awaitable<std::vector<Jid>> PresenceService::tracked() {
  auto held = co_await tracked_m_.lock();
  co_return tracked_;
}

asio::awaitable<void> PresenceService::resubscribe_subscriptions() {
  co_await resubscribe_presence_subscriptions(ctx_.current_generation());
}

asio::awaitable<void> PresenceService::resubscribe_presence_subscriptions(std::uint64_t generation) {
  auto alive = ctx_.keep_alive();
  auto log = presence_log();
  std::vector<Jid> list;
  {
    auto held = co_await tracked_m_.lock();
    list = tracked_;
  }
  if (list.empty()) co_return;
  log->debug("Re-subscribing to {} tracked presence subscriptions", list.size());
  const client::ConnectionState& state = ctx_.connection().state();
  for (Jid& jid : list) {
    if (ctx_.current_generation() != generation) {
      log->debug("Stopping presence re-subscribe: connection generation changed");
      co_return;
    }
    if (!state.socket_ready.load(std::memory_order_acquire)) {
      log->debug("Stopping presence re-subscribe: connection closed");
      co_return;
    }
    const std::string shown = observed(jid);
    auto renewed = co_await re_subscribe(std::move(jid));
    if (!renewed) log->warn("Failed to re-subscribe to presence for {}: {}", shown, renewed.error().debug());
  }
}

// ---- Incoming presence ----

void PresenceService::handle_presence(const oriel_binary::NodeRef& node) {
  auto log = presence_log();
  auto update = read_presence(node);
  if (!update) {
    log->debug("Presence stanza missing or invalid 'from' attribute");
    return;
  }
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Received presence from {}: unavailable={}", observed(update->from), update->unavailable);
  }
  ctx_.event_bus().dispatch(std::move(*update));
}

// ---- Chat states ----

asio::awaitable<void> PresenceService::add_chatstate_callback(ChatstateCallback callback) {
  auto slot = std::make_shared<CallbackSlot>(std::move(callback));
  auto write = co_await callbacks_lock_.write();
  callbacks_.push_back(std::move(slot));
}

std::optional<ChatstateStanza> PresenceService::parse_chatstate(const oriel_binary::NodeRef& node) {
  auto parsed = ChatstateStanza::parse(node);
  if (parsed) return std::move(*parsed);
  if (parsed.error().kind() == ChatstateParseError::Kind::SelfEcho) {
    chatstate_log()->debug("Ignoring self-echo chatstate");
  } else {
    chatstate_log()->warn("Failed to parse chatstate stanza: {}", parsed.error().message());
  }
  return std::nullopt;
}

void PresenceService::handle_chatstate(const ChatstateStanza& stanza, const Callbacks& callbacks) {
  auto log = chatstate_log();
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Received chatstate: {} from {}", debug_name(stanza.state), stanza.source.debug());
  }
  ctx_.event_bus().dispatch(chat_presence_event(stanza));
  dispatch_chatstate_event(stanza, callbacks);
}

void PresenceService::dispatch_chatstate_event(const ChatstateStanza& stanza, const Callbacks& callbacks) {
  if (callbacks.empty()) return;
  auto alive = ctx_.keep_alive();
  if (!alive) return;
  for (const auto& slot : callbacks) {
    if (slot->running.fetch_add(1, std::memory_order_acq_rel) >= kMaxCallbackTasks) {
      slot->running.fetch_sub(1, std::memory_order_acq_rel);
      // Logged once per burst: the count is reported when the callback keeps up again.
      if (slot->dropped.fetch_add(1, std::memory_order_relaxed) == 0) {
        chatstate_log()->warn("Chatstate callback has {} tasks running; dropping its events", kMaxCallbackTasks);
      }
      continue;
    }
    if (const auto dropped = slot->dropped.exchange(0, std::memory_order_relaxed); dropped != 0) {
      chatstate_log()->warn("Dropped {} chatstate events for a busy callback", dropped);
    }
    ctx_.runtime()->spawn_detached(run_callback(alive, slot, ChatStateEvent{stanza.source, stanza.state}));
  }
}

asio::awaitable<void> PresenceService::run_callback(std::shared_ptr<const void> alive,
                                                   std::shared_ptr<CallbackSlot> slot, ChatStateEvent event) {
  try {
    slot->callback(std::move(event));
  } catch (const std::exception& e) {
    chatstate_log()->warn("Chatstate callback failed: {}", e.what());
  } catch (...) {
    chatstate_log()->warn("Chatstate callback failed");
  }
  slot->running.fetch_sub(1, std::memory_order_acq_rel);
  alive.reset();
  co_return;
}

}  // namespace oriel::presence
