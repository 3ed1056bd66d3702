#pragma once

// The connection's calls into the client's stanza handling, each a replaceable function:
// message and receipt stanzas, the stanza nack, the post-login sequence, the group send's
// participant-hash check, pairing and linking stanzas, device notifications and the
// identity-change work. Defaults (handlers/default_handlers.cpp) call the client's own
// subsystems; tests install recorders. The subsystems reach each other through the ports
// of ports.hpp instead.
//
// Hooks are set before the client connects (ClientBuilder or Client::hooks() on a client
// that is not running) and only read afterwards; they may be called from any task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel/request/response_waiter.hpp"

namespace oriel::client {

class Client;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

using request::PhashWaiter;

struct ClientHooks {
  // A "message" stanza (or a status broadcast "status") in arrival order. The pipeline sets
  // `ack_suppressed` when it acknowledges after durable storage. Default: logged, not
  // acknowledged (the server delivers it again).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedNode, bool* ack_suppressed)> handle_message;
  // A "receipt" stanza, handled synchronously in the intake. Default: logged.
  std::function<void(const std::shared_ptr<Client>&, const SharedNode&)> handle_receipt_inline;
  // A nack for a stanza nobody handles. Default: logged.
  std::function<void(const std::shared_ptr<Client>&, const SharedNode&, std::string reason)> spawn_stanza_nack;
  // The post-login sequence of one login; runs detached. Default: logged.
  std::function<void(const std::shared_ptr<Client>&, std::optional<oriel_binary::Jid> lid, std::uint64_t gen)>
      start_post_login;
  // The server's ack for a group message with a participant-hash waiter. Default: logged.
  std::function<void(const std::shared_ptr<Client>&, PhashWaiter, SharedNode)> check_phash_against_ack;
  // A pairing iq ("pair-device" or "pair-success") from the bare user server; the handler
  // answers it. Default: logged, unanswered.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedNode)> handle_pairing_iq;

  // ---- LID mapping and device registry ----
  // The identity-change task's body. Default: the registry cleared, then our
  // trusted-contact token re-issued to the contact.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, oriel_binary::Jid)> handle_local_identity_change;
  // ---- device lookup ----
  // A "notification" of the device machinery ("devices", "encrypt", "account_sync" without
  // "pushname"), awaited by the notification placeholder: true when it was one of them.
  // Default: the device notification handlers.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Client>, SharedNode)> route_device_notification;
  // Our trusted-contact token issued again to a contact after its identity changed.
  // Default: the client's re-issue.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, oriel_binary::Jid)>
      reissue_tc_token_after_identity_change;
  // ---- pre-keys and sessions ----
  // ---- post-login ----

  // The defaults described above.
  static ClientHooks defaults();

  // ---- run loop and server-driven stanzas ----
  // ---- linking ----
  // A "notification" stanza that may belong to linking ("link_code_companion_reg",
  // "companion_reg_refresh", "passkey_prologue_request", "crsc_continuation"); true when it
  // was one of those and was handled. The notification handler calls it first. Default:
  // linking_notification_default.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Client>, SharedNode)> handle_linking_notification;
  // The linking flows behind the defaults of handle_pairing_iq and
  // handle_linking_notification (src/pair/linking_routes.cpp).
  static boost::asio::awaitable<void> pairing_iq_default(std::shared_ptr<Client> client, SharedNode node);
  static boost::asio::awaitable<bool> linking_notification_default(std::shared_ptr<Client> client, SharedNode node);
};

}  // namespace oriel::client
