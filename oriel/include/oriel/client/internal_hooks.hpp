#pragma once

// The client's calls into subsystems that are not part of the client core: the receive
// pipeline, receipts and nacks, the post-login sequence, the offline-resume logic and the
// group send's participant-hash check. Each hook has a default that logs at debug level
// (target "oriel::client::hooks") and does nothing, so the client runs before those
// subsystems exist; each later subsystem replaces its hook, tests install recorders.
//
// Hooks are set before the client connects (ClientBuilder or Client::hooks() on a client
// that is not running) and only read afterwards; they may be called from any task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // Offline items still expected after one more arrived. Default: nothing.
  std::function<void(const std::shared_ptr<Client>&, std::uint64_t remaining)> on_offline_stanza_arrived;
  // The server's ack for a group message with a participant-hash waiter. Default: logged.
  std::function<void(const std::shared_ptr<Client>&, PhashWaiter, SharedNode)> check_phash_against_ack;
  // The inbound commit batch flushed before a forced reconnect; true when it succeeded.
  // Default: true.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Client>)> flush_inbound_commits;
  // The buffered offline receipts sent after a successful flush. Default: nothing.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> flush_offline_receipts;
  // A pairing iq ("pair-device" or "pair-success") from the bare user server; the handler
  // answers it. Default: logged, unanswered.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedNode)> handle_pairing_iq;

  // The defaults described above.
  static ClientHooks defaults();

  // ---- life23 ----
  // The teardown's bounded settling of the inbound drain (the client races it against 5 s
  // and drops the dirty Signal cache when it loses). Default: nothing to settle.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> teardown_inbound_commits;
  // Drops the per-connection state kept outside the client core at teardown: chat lanes,
  // the pending device-sync set, the offline receipt buffer (unsent), the inbound commit
  // batcher, history-sync activity, app-state key requests and syncs in flight, the media
  // connection, the pair-code state, the message-secret buffer's wake-up. Returns true when
  // the batcher still held uncommitted entries. Default: false.
  std::function<bool(const std::shared_ptr<Client>&)> reset_connection_scoped;
  // The last step of disconnect: every queued message secret written. Default: nothing.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> flush_message_secrets;
  // The server ended offline delivery after `count` items. Default: the offline gate goes
  // live (flags set, 64 message permits, OfflineSyncCompleted raised).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, std::int32_t count)> complete_offline_sync;
  // Waits for the end of offline delivery (bounded inside). Default: returns at once.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> wait_for_offline_delivery_end;
  // Re-syncs the named app-state collections for connection `generation` after a dirty bit;
  // ends when the sync did. Default: logged.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, std::vector<std::string> collections,
                                             std::uint64_t generation)>
      resync_app_state;
  // Refreshes the device lists of the users queued during offline delivery. Default:
  // nothing.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> flush_pending_device_sync;
  // ---- pair25 ----
  // Records the account's own LID to phone-number mapping (users only, learning source
  // "pairing") after a link; an error text when it was not stored. Default: logged, stored.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::shared_ptr<Client>, std::string lid_user,
                                                                   std::string pn_user)>
      add_lid_pn_mapping;
  // A "notification" stanza that may belong to linking ("link_code_companion_reg",
  // "companion_reg_refresh", "passkey_prologue_request", "crsc_continuation"); true when it
  // was one of those and was handled. The notification handler calls it first. Default:
  // linking_notification_default.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Client>, SharedNode)> handle_linking_notification;
  // The unified-session stanza sent after a completed link. Default: logged.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>)> send_unified_session;
  // The linking flows behind the defaults of handle_pairing_iq and
  // handle_linking_notification (src/pair/linking_routes.cpp).
  static boost::asio::awaitable<void> pairing_iq_default(std::shared_ptr<Client> client, SharedNode node);
  static boost::asio::awaitable<bool> linking_notification_default(std::shared_ptr<Client> client, SharedNode node);
};

}  // namespace oriel::client
