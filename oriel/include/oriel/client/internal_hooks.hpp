#pragma once

// The client's calls between its subsystems, each a replaceable function: the receive
// pipeline, receipts and nacks, the post-login sequence, the offline-resume logic, the
// group send's participant-hash check and the rest below. Defaults
// (handlers/default_handlers.cpp, handlers/message/receive_defaults.cpp) call the client's
// own subsystems or only log; tests install recorders. Subsystems that have a port of
// their own (the session port, prekeys/session_port.hpp) are reached through it instead.
//
// Hooks are set before the client connects (ClientBuilder or Client::hooks() on a client
// that is not running) and only read afterwards; they may be called from any task.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel/client/post_login_types.hpp"
#include "oriel/request/response_waiter.hpp"
#include "oriel/request/iq_error.hpp"
#include "oriel/usync/device_list.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/store/ab_props.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel/send/branch.hpp"
#include "oriel_core/types/message.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel/retry/retry_receipt.hpp"
#include "oriel_core/types/shared_bytes.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "oriel/events/event.hpp"
#include "oriel_proto/message.pb.hpp"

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
  // ---- receive pipeline ----
  using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
  using SharedMessage = std::shared_ptr<const oriel_proto::Message>;
  // A received message is durable: its message ack sent and its delivery receipt queued.
  // Default: the stanza's transport ack, sent through the flush scope.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedInfo)> ack_received_message;
  // The undecryptable-message event (kind 12), raised at most once per message id; true
  // when this call raised it. Default: exactly that.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Client>, SharedInfo, std::uint8_t unavailable_type,
                                             bool is_unavailable, bool hide)>
      dispatch_undecryptable_event;
  // A nack of a received message with its reason and failure text. Default: logged (the
  // message stays unacknowledged).
  std::function<void(const std::shared_ptr<Client>&, SharedInfo, nack::NackReason, std::string failure_reason)>
      spawn_nack;
  // A retryable decryption failure: the undecryptable event and a retry receipt. Default:
  // the event, and a log line (the message stays unacknowledged).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedInfo, retry::RetryReason, bool hide)>
      handle_decrypt_failure;
  // A redelivered message decrypted once but never stored: the sender (an own copy: the
  // phone) is asked to resend and nothing is acknowledged. Default: the client's request.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedInfo)> request_resend_unacknowledged;
  // Asks the phone to resend a message delivered without content; true when sent or
  // skipped. Default: logged, false.
  std::function<boost::asio::awaitable<bool>(std::shared_ptr<Client>, SharedInfo)> run_pdo_request;
  // The own-device protocol steps of a decrypted message (app-state key share and request,
  // LID migration sync, placeholder answers, history-sync notification). Default: logged.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedMessage, SharedInfo)>
      handle_own_device_protocol_message;
  // Keeps the message secret a received message carries. Default: nothing.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedMessage, SharedInfo)>
      capture_inbound_msg_secret;
  // The message a secret-encrypted add-on stands for, or none. Default: none.
  std::function<boost::asio::awaitable<std::optional<oriel_proto::Message>>(std::shared_ptr<Client>, SharedMessage,
                                                                            SharedInfo)>
      decrypt_secret_encrypted_message;
  // A bot reply sealed with a message secret (ciphertext, version). Default: logged.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, SharedInfo, oriel_core::SharedBytes,
                                             std::uint8_t)>
      handle_msmsg_payload;
  // ---- receipts and retries ----
  // A message the phone sent again in answer to a placeholder request, for the receive
  // pipeline (durable commit, then the message event). Default: logged, dropped.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Client>, events::InboundMessage message,
                                             std::string request_id)>
      dispatch_recovered_message;
  // A group's metadata: the cache, else the server; with `refresh` always the server.
  // Default: logged, fails ("group metadata query is not available").
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<const cache_store::GroupInfo>, oriel_core::Error>>(
      std::shared_ptr<Client>, oriel_binary::Jid group, bool refresh)>
      query_group_info;
  // Re-sends a status message to one device through the group stanza builder, with the
  // sender key distributed to it. Default: logged, fails ("status re-send is not available").
  std::function<boost::asio::awaitable<std::expected<void, oriel_core::Error>>(
      std::shared_ptr<Client>, std::string message_id, oriel_proto::Message message, oriel_binary::Jid target,
      oriel_binary::Jid chat, std::uint8_t count)>
      retransmit_status;
};

}  // namespace oriel::client
