// The decryption passes of one classified message: pass 1 (pkmsg/msg under the sender
// device's session lock), pass 2 (skmsg under the sender-key record's lock), the bot reply
// payloads, then the size-triggered drain commit and a Signal flush request.

#include <variant>
#include "oriel/service/connection_port.hpp"

#include "address/signal_address.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/crash_point.hpp"
#include "message/receive_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "message/session_errors.hpp"
#include "oriel/msg_secret/secret_port.hpp"
#include "receipt/receive_answer_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "own_device/own_device_port.hpp"
#include "retry/retry_port.hpp"
#include "retry/client_state.hpp"
#include "oriel/signal_store/adapters.hpp"
#include "oriel/signal_store/signal_cache.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "oriel_signal/protocol/wire.hpp"
#include "message/message_log.hpp"

namespace oriel::message {

namespace asio = boost::asio;
namespace proto = oriel_signal::protocol;
using oriel_binary::ObservedJid;
using oriel_signal::ProtocolAddress;
using oriel_signal::SignalProtocolError;
using EK = SignalProtocolError::Kind;

namespace {

std::string observed(const Jid& j) { return ObservedJid{j}.to_string(); }

// The adapter is built over the shared signal cache, the same one the rollback, the identity
// deletion and the flushes in this pipeline work on, so an advance made through it is visible to
// them at once.
signal_store::SignalProtocolStoreAdapter make_adapter(const client::ClientContext& ctx,
                                                      const signal_store::SignalStorePort& signal) {
  return signal_store::SignalProtocolStoreAdapter(
      signal_store::AdapterHandles{ctx.persistence_manager()->device(), signal.cache(), nullptr});
}

// One parsed session payload: an owned pre-key envelope or a borrowed whisper message.
struct CiphertextSlot {
  // Exactly one of the two is filled once parsing has succeeded. On a parse error both stay empty,
  // and the slot must not reach decrypt_session_message.
  std::optional<proto::session_cipher::OwnedCiphertext> owned;
  std::optional<proto::SignalMessage> borrowed;
  // Only an owned envelope can be used up by an attempt. A borrowed whisper message reports false
  // here and may be tried again after a migration or an identity change.
  bool consumed() const { return owned && owned->consumed(); }
};

// Pre-key id and identity change come from the pre-key path alone. A whisper message leaves them
// at nullopt and false, so the code after a success needs no case for the kind of message.
struct DecryptResult {
  std::vector<std::uint8_t> plaintext;
  std::optional<proto::state::PreKeyId> pre_key_id;
  bool identity_changed = false;
};

// The caller holds the session lock of address, since a success advances the session in the
// stores. Errors come back as values, and the caller decides from their kind whether to migrate,
// ask again or refuse.
asio::awaitable<std::expected<DecryptResult, SignalProtocolError>> decrypt_session_message(
    CiphertextSlot& slot, const ProtocolAddress& address, signal_store::SignalProtocolStoreAdapter& stores,
    oriel_signal::crypto::RandomSource& rng) {
  if (slot.owned) {
    // A retry can arrive here with an envelope whose content an earlier attempt already took. It
    // gets an ordinary error, which the callers treat like any other failed attempt.
    if (slot.owned->consumed()) {
      co_return std::unexpected(SignalProtocolError::invalid_argument("owned ciphertext was already consumed"));
    }
    auto input = proto::session_cipher::DecryptInput::owned(*slot.owned);
    auto r = co_await proto::session_cipher::message_decrypt_prekey_input(
        input, address, stores.session_store, stores.identity_store, stores.pre_key_store,
        stores.signed_pre_key_store, rng);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return DecryptResult{std::move(r->plaintext), r->pre_key_id, r->identity_changed};
  }
  // Dereferenced without a check: a slot with no owned envelope must hold a parsed whisper
  // message, which the batch loop ensures by skipping a payload that did not parse.
  auto input = proto::session_cipher::DecryptInput::borrowed(*slot.borrowed);
  auto r = co_await proto::session_cipher::message_decrypt_signal_input(input, address, stores.session_store,
                                                                        stores.identity_store, rng);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return DecryptResult{std::move(*r), std::nullopt};
}

// What is kept of a decrypted payload while the session lock is held. Kind and version travel
// along because the payload list is cleared before the plaintexts are handled.
struct DeferredPlaintext {
  std::vector<std::uint8_t> plaintext;
  std::string kind;
  std::uint8_t version = 2;
};

// AlreadyProcessed is kept apart from NotDecrypted because it counts as a duplicate, not a
// failure, and so leads to no retry receipt.
enum class MigrationRetry : std::uint8_t { Decrypted, AlreadyProcessed, NotDecrypted };

// The class decides first and the error kind only where the class has no reason of its own: an
// unlisted class with kind InvalidMessage gives InvalidMessage, with any other kind UnknownError.
// Both unknown pre-key classes share InvalidKeyId.
retry::RetryReason retry_reason_for(SessionErrorClass cls, EK kind) {
  switch (cls) {
    case SessionErrorClass::NoSession:
      return retry::RetryReason::NoSession;
    case SessionErrorClass::UnknownPreKey:
    case SessionErrorClass::UnknownSignedPreKey:
      return retry::RetryReason::InvalidKeyId;
    case SessionErrorClass::BadMac:
      return retry::RetryReason::BadMac;
    default:
      return kind == EK::InvalidMessage ? retry::RetryReason::InvalidMessage : retry::RetryReason::UnknownError;
  }
}

// The number prefixes count only on the Pn server. A Lid user that happens to start with the same
// digits is not taken for a bot.
bool is_bot_sender(const Jid& j) {
  if (j.server == oriel_binary::Server::Bot) return true;
  if (j.server != oriel_binary::Server::Pn) return false;
  const auto u = j.user.view();
  return u.starts_with("1313555") || u.starts_with("131655500");
}

}  // namespace

// Runs the passes in a fixed order, because the session pass may install the sender key that the
// group pass needs. The flags in SessionBatchOutcome then select one of the branches A to G, which
// decides between decrypting on, reporting, acknowledging and leaving the message alone. The
// generation names the connection the message came on.
asio::awaitable<void> ReceivePipeline::process_classified_message(ClassifiedMessage classified, std::uint64_t generation) {
  auto self = shared_from_this();
  // The pipeline holds the client weakly. The locked pointer stays in the coroutine frame, so the
  // client cannot go away at one of the suspensions below.
  auto alive = alive_.lock();
  if (!alive) co_return;
  SharedInfo info = classified.info;
  // A retransmission carries the sender's attempt count: our own retry requests for this
  // message count on from it.
  if (classified.sender_retry_count > 0) {
    // Done before the permit is awaited, so the count is raised even if the connection check below
    // then leaves the message for redelivery.
    auto key = co_await needs_.retries->make_retry_cache_key(info);
    co_await needs_.retries->state().counter.raise_to(std::move(key), classified.sender_retry_count);
    receive_log()->debug("[msg:{}] Sender retry count {} pre-seeded into cache", info->id,
                         classified.sender_retry_count);
  }
  // The wait may be long, and the permit stays in this frame until the whole message is done, with
  // its replies and commits.
  auto permit = co_await ctx_.connection().acquire_message_processing_permit();
  // The connection may have been replaced during the wait. Nothing has been decrypted or
  // acknowledged yet, so returning here loses nothing, while going on would answer on a connection
  // the message did not come from.
  if (ctx_.current_generation() != generation) {
    receive_log()->debug("Connection torn down while awaiting the processing permit; leaving message {} for redelivery",
                         info->id);
    co_return;
  }
  const Jid& sender = classified.sender;
  const bool hide = classified.decrypt_fail_hide;
  // Both flags are read now because the payload vectors are moved into the passes, after which
  // their emptiness says nothing about the message.
  const bool has_session = !classified.session_payloads.empty();
  const bool has_group = !classified.group_payloads.empty();
  receive_log()->debug("Starting PASS 1: Processing {} session establishment messages (pkmsg/msg)",
                       classified.session_payloads.size());
  SessionBatchOutcome out;
  // Sessions are kept per sender device, and a group or broadcast address is not a device, so
  // session payloads under such a sender are passed over without an attempt.
  const bool group_sender = sender.server == oriel_binary::Server::Group || sender.server == oriel_binary::Server::Broadcast;
  if (has_session && group_sender) {
    receive_log()->debug("Skipping {} session messages from group sender {}", classified.session_payloads.size(),
                         observed(sender));
  } else if (has_session) {
    out = co_await process_session_enc_batch(std::move(classified.session_payloads), info, sender, hide);
  }
  receive_log()->debug("Starting PASS 2: Processing {} group content messages (skmsg)", classified.group_payloads.size());
  auto answers = needs_.answers;
  const std::string from = observed(info->source.sender);
  // Tested before the other branches: one plaintext that was not kept holds back the group
  // payloads, the acknowledgement and, further down, the bot payloads too.
  if (out.not_committed) {
    // Nothing of the message is committed or acknowledged, its other payloads included:
    // it comes again whole.
    receive_log()->debug("[msg:{}] Not committed; leaving the message from {} for redelivery", info->id, from);
  } else if (has_group) {
    // The group pass runs when there was no session payload, or when none failed and at least one
    // was decrypted or a duplicate. Take two session payloads: decrypted plus duplicate goes to A,
    // duplicate plus failed goes to B, decrypted plus failed goes to C or D, since failed is set
    // and duplicate is not.
    if (!has_session || (!out.failed && (out.decrypted || out.duplicate))) {
      // The session pass has handled its plaintexts before returning, so a sender key distributed
      // in this same message is already installed when the group payloads are tried.
      co_await process_group_enc_batch(std::move(classified.group_payloads), info, hide);  // A
    } else if (out.duplicate) {
      // B: nothing
    } else if (info->is_expired_status()) {
      receive_log()->debug("[msg:{}] Silently dropping expired status from {}", info->id, from);  // C
    } else {
      receive_log()->debug("Skipping skmsg decryption for message {} from {} because pkmsg failed to decrypt.", info->id,
                           from);  // D
      // A failure the session pass has reported is not reported again. Failures it left silent,
      // such as a flush that did not succeed, get their event here.
      if (!out.failure_reported) co_await answers->dispatch_undecryptable_event(info, 0, false, hide);
    }
  } else if (has_session && !out.decrypted && !out.duplicate) {  // E
    // The two branches differ in log level alone; the event below goes out either way and carries
    // the hide flag to its receiver.
    if (hide) {
      receive_log()->debug(
          "Message {} from {} failed to decrypt and has no group content. Dispatching UndecryptableMessage event.",
          info->id, from);
    } else {
      receive_log()->warn(
          "Message {} from {} failed to decrypt and has no group content. Dispatching UndecryptableMessage event.",
          info->id, from);
    }
    if (!out.failure_reported) co_await answers->dispatch_undecryptable_event(info, 0, false, hide);
  } else if (out.duplicate && !out.decrypted && !out.failure_reported && !info->source.chat.is_status_broadcast()) {
    // Every session payload that was judged had been decrypted before and none failed, so there is
    // no new plaintext to commit. What remains is to settle the earlier delivery: acknowledge it
    // or hand the buffered message to the hook.
    co_await ack_or_replay_to_hook(info);  // F
  } else if (out.decrypted && out.dispatch_skipped && !out.failure_reported && !out.dispatched &&
             !out.plaintext_failed && !out.failed && classified.msmsg_payloads.empty()) {
    // G: only a sender-key distribution; nothing was committed, so it is acknowledged
    // here once the key it installed is durable.
    bool durable = true;
    // While the drain is active, other messages may be waiting in the batch with Signal state that
    // must not be written without them. With an empty batch a flush is enough; with entries, the
    // batch is committed and the new key becomes durable along with it.
    if (batcher_.is_active()) {
      TakenBatch taken = batcher_.take();
      // An if rather than a conditional expression: g++ 12 mishandles class temporaries in
      // one that holds a co_await.
      if (taken.messages.empty()) {
        durable = co_await drain_signal_flush_reporting();
      } else {
        durable = co_await commit_inbound_batch(std::move(taken.messages), std::move(taken.waiter), true);
      }
    } else {
      durable = co_await drain_signal_flush_reporting();
    }
    // With a hook installed, an empty row is stored as a marker for this message after the key is
    // durable and before the acknowledgement. If storing fails, durable turns false and no
    // acknowledgement goes out, so the message is delivered again.
    if (durable && hook_.get()) {
      auto marked = co_await ctx_.persistence_manager()->backend()->store_pending_inbound(
          info->source.chat.to_string(), info->source.sender.to_string(), info->id, {});
      if (!marked) {
        receive_log()->warn("[msg:{}] commit marker not stored; leaving it for redelivery: {}", info->id,
                            marked.error().message());
        durable = false;
      }
    }
    // An acknowledged message does not come again. Sending this before the key is durable could
    // lose the key in a crash, with nothing left to bring it back.
    if (durable) {
      co_await answers->ack_received_message(info);
    }
  }
  auto secrets = needs_.message_secrets;
  if (!out.not_committed) {
    // Handled one after another and whatever the passes above gave, a failed session batch
    // included; only a message left for redelivery skips them.
    for (auto& p : classified.msmsg_payloads) co_await secrets->handle_msmsg_payload(info, p.ciphertext, p.version);
  }
  // In the drain the batch's commit writes the Signal state together with its messages; a
  // coalesced flush is only asked for live.
  if (batcher_.is_active()) {
    co_await maybe_flush_inbound_commits();
  } else {
    needs_.signal->schedule_signal_flush(generation);
  }
}

// Works in two phases. Under the session lock each payload is decrypted and its plaintext queued;
// after the lock is released the queue is handled in payload order. Payloads are judged one by
// one, and the returned flags gather what happened to any of them, so decrypted and failed can
// both be set.
asio::awaitable<SessionBatchOutcome> ReceivePipeline::process_session_enc_batch(std::vector<EncPayload> payloads,
                                                                                SharedInfo info, Jid sender,
                                                                                bool hide_fail) {
  auto self = shared_from_this();
  SessionBatchOutcome out;
  auto alive = alive_.lock();
  if (!alive || payloads.empty()) co_return out;
  const auto address = oriel_binary::to_protocol_address<ProtocolAddress>(sender);
  // Keyed by the address text, so that whoever uses the session of this sender device waits on the
  // same mutex.
  auto lock = co_await needs_.signal->session_lock_for(std::string(address.as_str()));
  // Optional so that the guard can be dropped and taken again: for the migration, before the
  // plaintexts are handled, and for the rollback.
  std::optional<oriel_core::sync::Mutex::Guard> held;
  held.emplace(co_await lock->lock());
  auto stores = make_adapter(ctx_, *needs_.signal);
  oriel_signal::crypto::OsRandom rng;
  std::vector<DeferredPlaintext> deferred;
  auto answers = needs_.answers;
  const std::string from = observed(info->source.sender);
  // Shared by all payloads of the batch: three pre-key messages under the same new identity cause
  // one reaction, not three.
  bool identity_reacted = false;
  // Only the account's own devices send what may not be kept (a history notification): the
  // session as it was, for taking the advance back when the message is not committed.
  const auto cache = needs_.signal->cache();
  // Holds a value only while a rollback would still be right. Whatever moves or writes the session
  // meanwhile must reset it, as the migration and the identity flush do.
  std::optional<signal_store::SessionRollback> saved;
  std::uint64_t decrypted_order = 0;  // the order of the record the decryptions left
  if (info->source.is_from_me) {
    // Has to run under the lock and before the first decryption, since it must capture the session
    // without any advance from this message.
    auto taken = co_await cache->save_session_for_rollback(address, ctx_.persistence_manager()->backend());
    // A failed save does not stop the decryption. It leaves saved empty, and a later rollback is
    // then reported as impossible.
    if (taken) {
      saved = std::move(*taken);
    } else {
      receive_log()->debug("[msg:{}] Session not saved for a rollback: {}", info->id, taken.error()->message());
    }
  }

  // What every successful decryption does: the consumed one-time pre-key is kept for
  // removal later, a replaced identity is reacted to once per batch, and the plaintext
  // waits for the lock's release.
  auto decrypted = [&](DecryptResult& r, std::string kind, std::uint8_t version) -> asio::awaitable<void> {
    if (r.pre_key_id) co_await stores.pre_key_store.buffer_consumed_prekey(*r.pre_key_id, address);
    if (r.identity_changed && !identity_reacted) {
      identity_reacted = true;
      needs_.identity->react_to_local_identity_change(sender);
    }
    // Moves the plaintext out of the caller's result, which must not be read for it afterwards.
    deferred.push_back(DeferredPlaintext{std::move(r.plaintext), std::move(kind), version});
  };

  // The PN to LID retry: the session may still be stored under the sender's phone number.
  auto migration_retry = [&](CiphertextSlot& slot, std::string_view kind) -> asio::awaitable<MigrationRetry> {
    // An envelope that was used up cannot be decrypted a second time, and only a sender addressed
    // by Lid can have an older session under a phone number.
    if (slot.consumed() || sender.server != oriel_binary::Server::Lid) co_return MigrationRetry::NotDecrypted;
    auto phone = co_await needs_.lids->cache()->get_phone_number(sender.user.view());
    if (!phone) co_return MigrationRetry::NotDecrypted;
    // The lock is given up for the migration and retaken right after it, before any return,
    // because the batch loop goes on decrypting under it.
    held.reset();
    const bool moved = co_await needs_.lids->migrate_signal_sessions(
        *phone, std::string(sender.user.view()), lid_pn_cache::LidMappingPort::MigrationFlush::LeaveToCaller);
    held.emplace(co_await lock->lock());
    saved.reset();  // the session was moved in under a released lock
    // Nothing was moved, so the session is no different from before and a second attempt could not
    // end otherwise.
    if (!moved) {
      receive_log()->debug("[msg:{}] No PN state to migrate for {}; skipping migration retry decrypt", info->id, from);
      co_return MigrationRetry::NotDecrypted;
    }
    auto again = co_await decrypt_session_message(slot, address, stores, rng);
    if (again) {
      receive_log()->info("[msg:{}] Decrypted after PN→LID session migration for {}", info->id, from);
      auto step = decrypted(*again, std::string(kind), 2);
      co_await std::move(step);
      co_return MigrationRetry::Decrypted;
    }
    // The session that was moved in had already used this message key: the message was decrypted
    // before under the phone number address.
    if (again.error().kind() == EK::DuplicatedMessage) {
      receive_log()->debug("[msg:{}] Already processed (chain {}, counter {}) after migration", info->id,
                           again.error().first(), again.error().second());
      co_return MigrationRetry::AlreadyProcessed;
    }
    receive_log()->warn("[msg:{}] Decryption still failed after PN→LID migration: {}", info->id, again.error().message());
    co_return MigrationRetry::NotDecrypted;
  };

  for (auto& payload : payloads) {
    const std::string kind(enc_type_text(payload.type));
    CiphertextSlot slot;
    oriel_proto::SharedBytes bytes(payload.ciphertext.span());
    std::optional<SignalProtocolError> parse_error;
    // Payloads that are not a Pkmsg are parsed as whisper messages. The result is moved into the
    // slot, so a migration or identity retry can use it without parsing again.
    if (payload.type == EncType::Pkmsg) {
      auto parsed = proto::PreKeySignalMessage::try_from(bytes);
      if (parsed) slot.owned.emplace(proto::CiphertextMessage(std::move(*parsed)));
      else parse_error = std::move(parsed.error());
    } else {
      auto parsed = proto::SignalMessage::try_from(bytes);
      if (parsed) slot.borrowed.emplace(std::move(*parsed));
      else parse_error = std::move(parsed.error());
    }
    // Bytes that cannot be parsed would fail again on any session, so the sender gets a nack and
    // no retry receipt. The loop goes on, as the other payloads may still be good.
    if (parse_error) {
      receive_log()->error("[msg:{}] Failed to parse {} Signal envelope from {}: {}. Sending nack.", info->id, kind, from,
                           parse_error->message());
      out.failed = true;
      // Or-assigned, so that an event which reports false does not wipe out a report made for an
      // earlier payload.
      out.failure_reported |= co_await answers->dispatch_undecryptable_event(info, 0, false, hide_fail);
      answers->spawn_nack(info, nack::NackReason::ParsingError, parse_error->message());
      continue;
    }
    auto result = co_await decrypt_session_message(slot, address, stores, rng);
    if (result) {
      out.decrypted = true;
      auto step = decrypted(*result, kind, payload.version);
      co_await std::move(step);
      continue;
    }
    const SignalProtocolError& err = result.error();
    const SessionErrorRule rule = classify_session_error(err.kind());
    // A duplicate leaves failed untouched. That lets the group pass still run when the session
    // part of a redelivered message had been handled earlier.
    if (rule.cls == SessionErrorClass::Duplicate) {
      receive_log()->debug(
          "Skipping already-processed message from {} (chain {}, counter {}). This is normal during reconnection.", from,
          err.first(), err.second());
      out.duplicate = true;
      continue;
    }
    // The remembered identity differs from the one in the message. The old one is deleted, the
    // deletion is made durable, and the same slot is decrypted once more, now with no stored
    // identity to conflict with.
    if (rule.cls == SessionErrorClass::UntrustedIdentity) {
      receive_log()->warn(
          "[msg:{}] Received message from untrusted identity: {}. Clearing old identity to trust new key (keeping "
          "session for in-flight messages).",
          info->id, address::observe_protocol_address(address));
      co_await needs_.signal->cache()->delete_identity(address);
      saved.reset();  // the flush below writes the advances so far
      // The flush below writes the whole cache, including advances made by messages still waiting
      // in the drain batch. They are committed first; otherwise a crash after the flush would
      // leave them decrypted on disk but not stored, and their redelivery would look like
      // duplicates.
      if (batcher_.is_active()) {
        TakenBatch taken = batcher_.take();
        if (!taken.messages.empty() &&
            !co_await commit_inbound_batch(std::move(taken.messages), std::move(taken.waiter), true)) {
          receive_log()->warn(
              "Deferring identity-change flush for {}: the drain batch commit failed and its entries must stay unflushed",
              address::observe_protocol_address(address));
          out.failed = true;
          continue;
        }
      }
      // The second attempt runs only after the deletion is written. On failure the payload counts
      // as failed without a report, so the caller raises the event where its branch calls for one.
      auto flushed = co_await needs_.signal->flush_signal_cache();
      if (!flushed) {
        receive_log()->warn("Failed to flush identity deletion for {}: {}", address::observe_protocol_address(address),
                            flushed.error().message());
        out.failed = true;
        continue;
      }
      auto again = co_await decrypt_session_message(slot, address, stores, rng);
      if (again) {
        out.decrypted = true;
        auto step = decrypted(*again, kind, payload.version);
        co_await std::move(step);
      } else if (again.error().kind() == EK::DuplicatedMessage) {
        out.duplicate = true;
      } else if (again.error().kind() == EK::InvalidPreKeyId) {
        // With the identity out of the way, a missing pre-key can still mean that the session lies
        // under the phone number, so the migration is tried before the sender is asked to resend.
        auto m = co_await migration_retry(slot, kind);
        if (m == MigrationRetry::Decrypted) {
          out.decrypted = true;
        } else if (m == MigrationRetry::AlreadyProcessed) {
          out.duplicate = true;
        } else {
          out.failed = true;
          co_await answers->handle_decrypt_failure(info, retry::RetryReason::InvalidKeyId, hide_fail);
          out.failure_reported = true;
        }
      } else {
        receive_log()->error("[msg:{}] Decryption failed even after clearing untrusted identity for {}: {}", info->id,
                             address::observe_protocol_address(address), again.error().message());
        out.failed = true;
        co_await answers->handle_decrypt_failure(info, retry::RetryReason::InvalidKey, hide_fail);
        out.failure_reported = true;
      }
      const Jid& s = info->source.sender;
      // Reached after the second attempt whatever its result, but not after a failed commit or
      // flush. It concerns a sender's main device, number 0, and runs detached so that the batch
      // and its lock do not wait for it.
      if (s.device == 0 && !is_bot_sender(s) && !s.is_status_broadcast()) {
        ctx_.runtime()->spawn_detached(tctoken::reissue_tc_token(ctx_.keep_alive(), needs_.tc_tokens, s));
      }
      continue;
    }
    // When the migration does not help, the code falls through and answers the original error, not
    // the one from the second attempt.
    if (rule.migration_retry_first) {
      auto m = co_await migration_retry(slot, kind);
      if (m == MigrationRetry::Decrypted) {
        out.decrypted = true;
        continue;
      }
      if (m == MigrationRetry::AlreadyProcessed) {
        out.duplicate = true;
        continue;
      }
    }
    // Error classes that a resend would not cure end with an event and a nack; the others go on to
    // the retry receipt.
    if (!rule.answered_by_retry) {
      receive_log()->error("[msg:{}] Batch session decrypt failed (type: {}) from {}: {}. Sending nack.", info->id, kind,
                           from, err.message());
      out.failed = true;
      out.failure_reported |= co_await answers->dispatch_undecryptable_event(info, 0, false, hide_fail);
      answers->spawn_nack(info, nack::NackReason::UnhandledError, err.message());
      continue;
    }
    if (hide_fail) {
      receive_log()->debug("[msg:{}] Decryption failed for {} message from {}: {}. Sending retry receipt.", info->id,
                           kind, from, err.message());
    } else {
      receive_log()->warn("[msg:{}] Decryption failed for {} message from {}: {}. Sending retry receipt.", info->id, kind,
                          from, err.message());
    }
    out.failed = true;
    // Marked as reported right after, so that the caller does not raise a second event for the
    // same message.
    co_await answers->handle_decrypt_failure(info, retry_reason_for(rule.cls, err.kind()), hide_fail);
    out.failure_reported = true;
  }
  // The ciphertexts are finished with and need not be held through the plaintext handling, which
  // may wait on commits.
  payloads.clear();
  // Read while the lock is still held, so it marks the session record exactly as these decryptions
  // left it. The rollback compares against it later to notice a change by someone else in between.
  if (saved && out.decrypted) decrypted_order = co_await cache->unflushed_session_order(address);
  held.reset();
  // At this point the session has advanced but none of the plaintexts is committed yet.
  client::crash_point("decrypted");
  for (auto& d : deferred) {
    auto handled = co_await handle_decrypted_plaintext(info, std::move(d.plaintext), d.kind, d.version);
    if (handled) {
      // The flags add up over the plaintexts: if one of two is dispatched and the other is not
      // kept, both dispatched and not_committed are set, which rules out the rollback below.
      out.dispatched |= handled->dispatched;
      out.dispatch_skipped |= handled->dispatch_skipped;
      out.not_committed |= handled->not_committed;
      continue;
    }
    receive_log()->warn("[msg:{}] Failed processing plaintext from {}: {}", info->id, from, handled.error().message());
    // Kept apart from failed, which also covers decryption errors: this flag means the ratchet
    // advanced but the content was unusable, and it blocks both the rollback and branch G.
    out.plaintext_failed = true;
    out.failed = true;
    out.failure_reported |= co_await answers->dispatch_undecryptable_event(info, 0, false, hide_fail);
    answers->spawn_nack(info, nack::NackReason::InvalidProtobuf, handled.error().message());
  }
  // Left for redelivery with nothing else of it dispatched: its ratchet advance is taken
  // back, so that the redelivery decrypts again instead of being taken for a duplicate.
  if (out.not_committed && !out.dispatched && !out.plaintext_failed) {
    held.emplace(co_await lock->lock());
    bool rolled_back = false;
    // The lock was free while the plaintexts were handled, so another message may have advanced
    // the session. The order taken earlier keeps the rollback from undoing that advance.
    if (saved) rolled_back = co_await cache->roll_back_session(address, std::move(*saved), decrypted_order);
    held.reset();
    if (!rolled_back) {
      receive_log()->warn(
          "[msg:{}] Not committed, but its decryption's session advance cannot be taken back (written or changed "
          "meanwhile); its redelivery will ask the sender to resend",
          info->id);
    }
  }
  co_return out;
}

// Returns no outcome: each payload is answered here on its own, by dispatch, acknowledgement,
// retry receipt or nack, or is dropped with a log line. The caller does nothing more for group
// failures.
asio::awaitable<void> ReceivePipeline::process_group_enc_batch(std::vector<EncPayload> payloads, SharedInfo info,
                                                               bool hide_fail) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive || payloads.empty()) co_return;
  auto stores = make_adapter(ctx_, *needs_.signal);
  // Chat and non-AD sender address together name the sender key. install_sender_key builds the
  // name in the same way, and the two must stay alike or a distributed key would not be found.
  const auto sender_address = oriel_binary::to_protocol_address<ProtocolAddress>(info->source.sender.to_non_ad());
  const std::string group = info->source.chat.to_string();
  const auto name = proto::SenderKeyName::from_parts(group, sender_address.as_str());
  auto record_lock = co_await stores.sender_key_store.sender_key_lock(name.as_str());
  auto answers = needs_.answers;
  const std::string from = observed(info->source.sender);
  const bool status = info->source.chat.is_status_broadcast();

  for (auto& payload : payloads) {
    receive_log()->debug("Looking up sender key for group {} with sender address {} (from sender JID: {})",
                         observed(info->source.chat), address::observe_protocol_address(sender_address), from);
    std::expected<std::vector<std::uint8_t>, SignalProtocolError> result;
    {
      // Held for the decryption alone. Handling the plaintext may install a new sender key under
      // this same name and so ask for this same lock, which must be free by then.
      auto held = co_await record_lock->lock();
      auto r = co_await proto::group_decrypt(payload.ciphertext.span(), stores.sender_key_store, name);
      if (r) result = std::move(*r);
      else result = std::unexpected(std::move(r.error()));
    }
    if (result) {
      // An unknown device does not hold the message back: the sync is asked for and the plaintext
      // is handled all the same.
      if (!co_await needs_.devices->is_from_known_device(info->source.sender)) {
        receive_log()->debug("[msg:{}] Unknown device {}, triggering device sync", info->id, from);
        co_await handle_unknown_device_sync(info);
      }
      client::crash_point("decrypted");
      auto handled = co_await handle_decrypted_plaintext(info, std::move(*result), "skmsg", payload.version);
      // The sender key has already moved past this message, and the error is logged without a nack
      // or an event.
      if (!handled) receive_log()->warn("Failed processing group plaintext (batch): {}", handled.error().message());
      continue;
    }
    const SignalProtocolError& err = result.error();
    if (err.kind() == EK::NoSenderKeyState) {
      // An expired status is not worth a resend, so neither the hook's buffer nor the sender is
      // asked.
      if (info->is_expired_status()) {
        receive_log()->debug("[msg:{}] Skipping retry for expired status from {}", info->id, from);
        continue;
      }
      // Decrypted once already, its sender key lost with a failed flush: the hook's buffer
      // holds the message, which goes to the hook from there instead of being asked for.
      BufferedRow buffered = BufferedRow::Absent;
      if (!status && hook_.get()) buffered = co_await replay_buffered_row(info);
      if (buffered == BufferedRow::Handled) {
        receive_log()->debug("[msg:{}] No sender key state; the message was buffered before and is replayed from there",
                             info->id);
        continue;
      }
      // A failed read (logged there) leaves the message to its redelivery: no retry receipt,
      // whose transport ack would acknowledge it.
      if (buffered == BufferedRow::Unreadable) continue;
      // Looked up before the sync is scheduled, because the answer also picks the reason below:
      // NoSession for a known device, UnknownCompanionNoPrekey for an unknown one.
      const bool known = co_await needs_.devices->is_from_known_device(info->source.sender);
      receive_log()->debug("No sender key state for group message [msg:{}] from {}: {}. Sending retry receipt.", info->id,
                           from, err.message());
      if (!known) co_await handle_unknown_device_sync(info);
      co_await answers->handle_decrypt_failure(info, known ? retry::RetryReason::NoSession : retry::RetryReason::UnknownCompanionNoPrekey,
                               hide_fail);
      continue;
    }
    if (err.kind() == EK::DuplicatedMessage) {
      receive_log()->debug(
          "Skipping already-processed sender key message from {} in group {} (iteration {}, counter {}). This is normal "
          "during reconnection.",
          from, observed(info->source.chat), err.first(), err.second());
      // The message was decrypted on an earlier delivery, so the hook may still be owed it. Status
      // messages skip this step, as they skip the buffer lookup above.
      if (!status) co_await ack_or_replay_to_hook(info);
      continue;
    }
    // Placed after the duplicate case, so an expired status that was already processed is logged
    // as such. All other errors of an expired status end here without a receipt or an event.
    if (info->is_expired_status()) {
      receive_log()->debug("[msg:{}] Ignoring decrypt error for expired status from {}: {}", info->id, from, err.message());
      continue;
    }
    // Stays empty for an error kind that a resend is not expected to cure. An InvalidMessage, for
    // example, sets a reason and leads to a retry receipt, while an unlisted kind falls through to
    // the event and the nack.
    std::optional<retry::RetryReason> reason;
    if (err.kind() == EK::UnrecognizedMessageVersion || err.kind() == EK::InvalidMessage) {
      reason = retry::RetryReason::InvalidMessage;
    } else if (err.kind() == EK::SignatureValidationFailed) {
      reason = retry::RetryReason::InvalidSignature;
    } else if (err.kind() == EK::InvalidSenderKeySession) {
      reason = retry::RetryReason::InvalidSession;
    }
    if (reason) {
      if (hide_fail) {
        receive_log()->debug("Group batch decrypt failed [msg:{}] for group {} sender {}: {}. Sending retry receipt.",
                             info->id, observed(info->source.chat), from, err.message());
      } else {
        receive_log()->warn("Group batch decrypt failed [msg:{}] for group {} sender {}: {}. Sending retry receipt.",
                            info->id, observed(info->source.chat), from, err.message());
      }
      co_await answers->handle_decrypt_failure(info, *reason, hide_fail);
      continue;
    }
    if (hide_fail) {
      receive_log()->debug("Group batch decrypt failed [msg:{}] for group {} sender {}: {}", info->id,
                           observed(info->source.chat), from, err.message());
    } else {
      receive_log()->warn("Group batch decrypt failed [msg:{}] for group {} sender {}: {}", info->id,
                          observed(info->source.chat), from, err.message());
    }
    co_await answers->dispatch_undecryptable_event(info, 0, false, hide_fail);
    // For a status the event above is the whole answer; no nack is sent for it.
    if (!status) answers->spawn_nack(info, nack::NackReason::UnhandledError, err.message());
  }
}

// Waits until the sync has been scheduled, not until it has run, so the message being handled does
// not depend on its result.
asio::awaitable<void> ReceivePipeline::handle_unknown_device_sync(SharedInfo info) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return;
  co_await needs_.devices->schedule_unknown_device_sync(info->source.sender);
}

}  // namespace oriel::message
