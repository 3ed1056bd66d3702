#pragma once

// Presence and chat states: the account's own presence (available under its push name, or
// unavailable), the subscriptions to the presences it follows (renewed after each login and
// when a followed contact hands us a new token), incoming "presence" stanzas raised as
// PresenceUpdate events, and incoming "chatstate" stanzas raised as ChatPresence events and
// handed to the chat-state callbacks. Log targets "Client/Presence", "Client/Chatstate".
//
// Owns:      the tracked subscriptions (client lifetime, memory only) behind an async mutex,
//            the chat-state callbacks behind an async reader-writer lock; the "presence" and
//            "chatstate" handlers. Raises and lowers the core's presence_available cell,
//            which the receipt service reads (the core's teardown lowers it too).
// Needs:     ClientContext (the device record's push name, a node send, the generation, the
//            connection state, the event bus, the runtime, keep_alive), the token port (a
//            contact's token for its subscription) and the unified-session port (sent
//            before "available").
// Provides:  PresencePort; the "presence" and "chatstate" handlers.
// Tasks:     one detached task per chat-state callback and stanza, at most 64 running per
//            callback (further events for it are dropped and counted); each holds the
//            context's keep_alive and its callback.
// Threads:   every call may come from any task; the flag changes only by compare-and-
//            exchange, and no lock is held across a send.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/sync/rw_lock.hpp"
#include "presence/presence.hpp"
#include "presence/presence_port.hpp"

namespace oriel::post_login {
class UnifiedSessionPort;
}  // namespace oriel::post_login

namespace oriel::tctoken {
class TcTokenPort;
}  // namespace oriel::tctoken

namespace oriel::presence {

class PresenceService final : public PresencePort {
 public:
  using Provides = client::Provides<PresencePort>;
  using Outcome = std::expected<void, PresenceError>;

  struct Needs {
    client::PortRef<tctoken::TcTokenPort> tc_tokens;
    client::PortRef<post_login::UnifiedSessionPort> unified_sessions;
  };

  // Chat-state tasks running at once for one callback; further events for it are dropped.
  static constexpr std::uint32_t kMaxCallbackTasks = 64;

  PresenceService(client::ClientContext& ctx, Needs needs);
  PresenceService(const PresenceService&) = delete;
  PresenceService& operator=(const PresenceService&) = delete;

  // Registers the "presence" and "chatstate" handlers.
  void register_handlers(client::StanzaRouter& router);

  // ---- PresencePort (errors carry the PresenceError, its debug form as their message) ----
  boost::asio::awaitable<Result> set_available() override;
  boost::asio::awaitable<void> resubscribe_subscriptions() override;
  // Sends the subscription again for every tracked contact, checking before each that the
  // connection of `generation` is still the current one and connected.
  boost::asio::awaitable<void> resubscribe_presence_subscriptions(std::uint64_t generation) override;
  boost::asio::awaitable<Result> re_subscribe_when_active(oriel_binary::Jid jid) override;

  // ---- The steps ----
  // Announces the own presence: PushNameEmpty without a push name (nothing sent, the flag
  // untouched); for Available the unified session first, then the flag raised; for
  // Unavailable the flag lowered. The flag keeps its new value when the send fails.
  boost::asio::awaitable<Outcome> set(PresenceStatus status);
  // The subscription to `jid`, with its stored token when one is usable.
  boost::asio::awaitable<oriel_binary::Node> build_subscription_node(oriel_binary::Jid jid);
  // The subscription sent only when `jid` is tracked.
  boost::asio::awaitable<Outcome> re_subscribe(oriel_binary::Jid jid);
  // Follows `jid`'s presence: sends the subscription, then records it in the tracked set.
  boost::asio::awaitable<Outcome> subscribe(oriel_binary::Jid jid);
  // A copy of the tracked set, in the order contacts were added.
  boost::asio::awaitable<std::vector<oriel_binary::Jid>> tracked();
  // Adds a callback for every parsed chat state from now on.
  boost::asio::awaitable<void> add_chatstate_callback(ChatstateCallback callback);

  // A "presence" stanza turned into its event, dispatched before the call returns.
  void handle_presence(const oriel_binary::NodeRef& node);
  // A "chatstate" stanza parsed, or none (logged) when it was refused.
  std::optional<ChatstateStanza> parse_chatstate(const oriel_binary::NodeRef& node);

 private:
  struct CallbackSlot;
  using Callbacks = std::vector<std::shared_ptr<CallbackSlot>>;
  // The parsed stanza's event dispatched, then one task per callback of `callbacks` (the
  // list copied under the read lock), in list order.
  void handle_chatstate(const ChatstateStanza& stanza, const Callbacks& callbacks);
  void dispatch_chatstate_event(const ChatstateStanza& stanza, const Callbacks& callbacks);
  // One callback's task: the call (an exception is logged), then its running count lowered.
  static boost::asio::awaitable<void> run_callback(std::shared_ptr<const void> alive,
                                                   std::shared_ptr<CallbackSlot> slot, ChatStateEvent event);
  friend class ChatstateHandler;

  client::ClientContext& ctx_;
  Needs needs_;  // set at construction, read only afterwards
  oriel_core::sync::Mutex tracked_m_;
  std::vector<oriel_binary::Jid> tracked_;  // under tracked_m_
  oriel_core::sync::RwLock callbacks_lock_;
  Callbacks callbacks_;  // under callbacks_lock_
};

}  // namespace oriel::presence
