// A decrypted plaintext to its dispatch: decode and own-copy checks, the sender-key
// distribution it carries, the own-device protocol steps (through the own-device port),
// then dispatch to the commit.

#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "retry/retry_port.hpp"
#include "message/receive_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "own_device/special.hpp"
#include "own_device/own_device_port.hpp"
#include "message/plaintext.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/inspection.hpp"
#include "oriel_core/messages/proto_helpers.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "oriel_signal/protocol/wire.hpp"
#include "message/message_log.hpp"

namespace oriel::message {

namespace asio = boost::asio;
namespace proto = oriel_signal::protocol;
using oriel_binary::ObservedJid;

namespace {

// Installs the distributed sender key under (chat, sender); failures are only logged.
asio::awaitable<void> install_sender_key(signal_store::AdapterHandles handles, SharedInfo info,
                                         std::vector<std::uint8_t> bytes) {
  const std::string from = ObservedJid{info->source.sender}.to_string();
  // Parsed before the lock is asked for, so a malformed distribution costs no waiting. The caller
  // learns nothing of a failure; it shows later, when a group message finds no sender key state.
  auto skdm = proto::SenderKeyDistributionMessage::try_from(bytes);
  if (!skdm) {
    oriel_core::log::logger("oriel::message::special")
        ->error("Failed to process SenderKeyDistributionMessage from {}: {}", from, skdm.error().debug());
    co_return;
  }
  signal_store::SignalProtocolStoreAdapter stores(std::move(handles));
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(info->source.sender.to_non_ad());
  const auto name = proto::SenderKeyName::from_parts(info->source.chat.to_string(), address.as_str());
  auto lock = co_await stores.sender_key_store.sender_key_lock(name.as_str());
  // Declared outside the locked block so that the result outlives it and the logging below happens
  // with the lock released.
  std::optional<proto::ProtocolResult<void>> done;
  {
    // The same lock the group pass decrypts under, so a key cannot be replaced in the middle of a
    // decryption.
    auto held = co_await lock->lock();
    done = co_await proto::process_sender_key_distribution_message(name, *skdm, stores.sender_key_store);
  }
  // The block above has filled the optional by now; the second test is on the protocol result
  // inside it.
  if (!*done) {
    oriel_core::log::logger("oriel::message::special")
        ->error("Failed to process SenderKeyDistributionMessage from {}: {}", from, done->error().debug());
    co_return;
  }
  receive_log()->debug("Successfully processed sender key distribution for group {} from {}",
                       ObservedJid{info->source.chat}.to_string(), from);
}

}  // namespace

// Both passes end here. An error means the plaintext could not be used. Otherwise one flag tells
// the session pass what became of it: not_committed leaves the message for redelivery,
// dispatch_skipped lets it be acknowledged without a commit, dispatched means it was handed on.
// The group pass looks at the error alone.
asio::awaitable<std::expected<PlaintextOutcome, oriel_core::Error>> ReceivePipeline::handle_decrypted_plaintext(
    SharedInfo info, std::vector<std::uint8_t> plaintext, std::string kind, std::uint8_t version) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return std::unexpected(oriel_core::Error("the client is gone"));
  auto decoded = decode_received_plaintext(*info, std::move(plaintext), version);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  receive_log()->debug("[msg:{}] Successfully decrypted message from {}: type={} [batch path]", info->id,
                       ObservedJid{info->source.sender}.to_string(), kind);
  oriel_proto::Message content = std::move(decoded->message);
  // Installed and awaited before anything else, since the group payloads of the same message are
  // tried right after the session pass and need this key. A message with both a key and content
  // goes on to its dispatch.
  if (content.sender_key_distribution_message_2 && content.sender_key_distribution_message_2->sender_key_distribution) {
    signal_store::AdapterHandles handles{ctx_.persistence_manager()->device(), needs_.signal->cache(), nullptr};
    co_await install_sender_key(std::move(handles), info,
                                *content.sender_key_distribution_message_2->sender_key_distribution);
  }
  // The own-device steps check the sender themselves; a key request they capture is
  // answered only after the dispatch below.
  std::optional<own_device::PendingKeyRequest> key_request;
  if (content.protocol_message) {
    auto own = needs_.own_device;
    // A copy, because the port shares ownership of it while content itself is moved into the
    // dispatch further down.
    auto shared = std::make_shared<const oriel_proto::Message>(content);
    co_await own->handle_own_device_protocol_message(std::move(shared), info);
    // Has to follow the handling above, which is the step that captures the request. Without a
    // protocol message the optional stays empty and no waiter is asked for.
    key_request = needs_.own_device->take_pending_key_request(*info);
  }
  if (decoded->history_sync) {
    // Awaited before the dispatch, so that a notification that could not be kept stops the message
    // before anything of it reaches the commit.
    const bool kept = co_await needs_.own_device->handle_history_sync(info, std::move(*decoded->history_sync));
    if (!kept) {
      // Not stored: the message is not committed, so that the service delivers it again.
      receive_log()->info("[msg:{}] History sync notification not kept; leaving the message for redelivery", info->id);
      co_return PlaintextOutcome{.not_committed = true};
    }
  }
  // There is no content to show. The session pass acknowledges such a message itself once the key
  // is durable, provided nothing else in it failed or was dispatched.
  if (oriel_core::messages::is_sender_key_distribution_only(content)) {
    receive_log()->debug("[msg:{}] Skipping event dispatch for sender key distribution message", info->id);
    co_return PlaintextOutcome{.dispatch_skipped = true};
  }
  // Asks the commit for a waiter only if a key request is pending. The answer gets the outcome
  // with it, and can thus depend on how the commit ends.
  const bool want_waiter = key_request.has_value();
  auto outcome = co_await dispatch_parsed_message(std::move(content), info, want_waiter);
  if (key_request) needs_.own_device->answer_key_request_after_dispatch(std::move(*key_request), info, outcome);
  // Says that the message was handed on, not that its commit succeeded; the commit's own result
  // goes to the key request alone.
  co_return PlaintextOutcome{.dispatched = true};
}

// Completes the info, opens secret-encrypted content, then chooses the way out: newsletters go
// straight to the event bus, other chats through the commit. The message is shared as const from
// here on, so changes are made by replacing the pointer.
asio::awaitable<InboundCommitOutcome> ReceivePipeline::dispatch_parsed_message(oriel_proto::Message message,
                                                                               SharedInfo info, bool want_waiter) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return InboundCommitOutcome{InboundCommitOutcome::Kind::Failed, nullptr};
  needs_.stats->record_inbound();
  // The content's disappearing-message expiration, when the stanza gave none; the info is
  // shared, so it changes by copy.
  using oriel_core::proto_helpers::MessageExt;
  // A value from the stanza wins over the content's. The content is looked at beneath its
  // wrappers, through the base message.
  if (!info->ephemeral_expiration) {
    if (auto expiration = MessageExt::get_ephemeral_expiration(MessageExt::get_base_message(message))) {
      auto copy = std::make_shared<MessageInfo>(*info);
      copy->ephemeral_expiration = *expiration;
      info = std::move(copy);
    }
  }
  auto shared = std::make_shared<const oriel_proto::Message>(std::move(message));
  auto secrets = needs_.message_secrets;
  // Runs on the message as it was received, before an opened replacement takes its place.
  co_await secrets->capture_inbound_msg_secret(shared, info);
  // An empty result means there was nothing to put in its place, and the received message goes on
  // unchanged.
  auto replacement = co_await secrets->decrypt_secret_encrypted_message(shared, info);
  if (replacement) {
    // An opened comment keeps the key of the message it comments on.
    if (shared->enc_comment_message && shared->enc_comment_message->target_key) {
      // A reference into the outer message, so its fields are copied into the info before shared
      // is replaced below and the outer message may be freed.
      const auto& key = *shared->enc_comment_message->target_key;
      auto copy = std::make_shared<MessageInfo>(*info);
      copy->comment_target_key = oriel_core::types::TargetMessageKey{key.remote_jid, key.from_me, key.id, key.participant};
      info = std::move(copy);
    }
    shared = std::make_shared<const oriel_proto::Message>(std::move(*replacement));
  }
  // Newsletter messages bypass the batch and the hook. They are reported as committed at once,
  // with no waiter even if one was asked for.
  if (info->source.chat.server == oriel_binary::Server::Newsletter) {
    auto list = std::make_shared<const std::vector<InboundMessage>>(std::vector<InboundMessage>{{shared, info}});
    ctx_.event_bus().dispatch(events::Messages{std::move(list), false, false});
    co_return InboundCommitOutcome{InboundCommitOutcome::Kind::Committed, nullptr};
  }
  // Both pointers are given up here. Whether the message is committed now or waits in the drain
  // batch is decided in there, and the outcome is passed back as it is.
  co_return co_await commit_or_batch_inbound(std::move(shared), std::move(info), want_waiter);
}

}  // namespace oriel::message
