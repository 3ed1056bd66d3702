// Answering a peer's retry receipt: checks, de-duplication, the sent message found again,
// the repairs (key bundle, registration change, base-key collision, unknown-member
// rotation, hourly session recreation), the per-chat resend limit, and the pairwise
// re-encryption for the one device that asked.

#include <algorithm>
#include "receipt/receipt_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "prekeys/prekey_port.hpp"
#include "prekeys/offline_delivery_port.hpp"
#include "prekeys/session_port.hpp"
#include "send/peer_send_port.hpp"
#include "message/recovered_message_port.hpp"

#include <fmt/format.h>

#include "address/signal_address.hpp"
#include "retry/retransmission.hpp"
#include "retry/retry_service.hpp"

#include "oriel/service/client_context.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "prekeys/session_service.hpp"
#include "groups/group_service.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "retry/client_state.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "groups/group_info_port.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "groups/prepare_group_stanza.hpp"
#include "prekeys/bundle_install.hpp"
#include "retry/retransmit_stanza.hpp"
#include "retry/retry_handling.hpp"
#include "retry/session_update.hpp"
#include "send/classify.hpp"
#include "send/dm.hpp"
#include "send/encrypt.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/adv/adv.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_proto/codec/device.hpp"
#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/group_cipher.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"
#include "retry/retry_log.hpp"

namespace oriel::retry {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Server;
using oriel_core::Error;
using oriel_signal::ProtocolAddress;

namespace {

ProtocolAddress address_of(const Jid& jid) { return oriel_binary::to_protocol_address<ProtocolAddress>(jid); }
std::string observed_address(const ProtocolAddress& a) { return address::observe_protocol_address(a); }

using Ok = std::expected<void, Error>;

// These two classes go through the admission policy in handle_retry_receipt, and they keep the
// requester's address even when the message is found under the chat's other namespace.
bool is_group_like(RetransmissionClass c) { return c == RetransmissionClass::Group || c == RetransmissionClass::Status; }

// The base key of a session's current state, if any.
std::optional<std::vector<std::uint8_t>> base_key_of(const std::shared_ptr<oriel_signal::protocol::state::SessionRecord>& r) {
  // A null record and a record without a base key give the same empty result. The bytes are
  // copied, so the result does not depend on the record staying alive.
  if (!r) return std::nullopt;
  auto k = r->alice_base_key();
  if (!k) return std::nullopt;
  return std::vector<std::uint8_t>(k->begin(), k->end());
}

}  // namespace

// The first policy stays: a later call returns false and changes nothing. A null pointer is
// accepted but leaves the slot empty, so a real policy can still be set after it.
bool RetryService::set_retry_admission(std::shared_ptr<RetryAdmission> policy) {
  std::lock_guard lk(state_->admission_m);
  if (state_->admission) return false;
  state_->admission = std::move(policy);
  return true;
}

asio::awaitable<Ok> RetryService::send_retry_stanza(oriel_binary::Node node) {
  auto alive = ctx_.keep_alive();
  // The session state must be stored before the stanza leaves. If the process stopped in between,
  // the stored ratchet would lag behind what the peer has already received, so a failed write also
  // stops the send.
  auto flushed = co_await needs_.signal->persist_signal_state_pre_wire();
  if (!flushed) co_return std::unexpected(Error(flushed.error().message()));
  auto sent = co_await ctx_.send_node(std::move(node));
  if (!sent) co_return std::unexpected(Error(sent.error().message()));
  co_return Ok();
}

// ---- The session update ----

asio::awaitable<Ok> RetryService::process_retry_key_bundle(Jid target, SharedNode node, bool is_own, bool bot_primary) {
  auto alive = ctx_.keep_alive();
  // Nothing is installed until the parsing, the registration id and, for a companion, the identity
  // check have passed. A receipt without a bundle also ends in an error here;
  // update_local_signal_session tells the two cases apart by the keys node.
  auto bundle = read_retry_key_bundle(node->root(), bot_primary);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  const ProtocolAddress address = address_of(target);
  auto backend = ctx_.persistence_manager()->get_device_snapshot()->backend;
  auto peeked = co_await needs_.signal->cache()->peek_session(address, backend);
  // The comparison needs a session already held for this address; for a first session there is no
  // earlier id to compare.
  if (peeked && *peeked) {
    auto stored = (*peeked)->remote_registration_id();
    if (!stored) co_return std::unexpected(Error(stored.error().message()));
    // An own device with a changed id ends with an error. For others Replace just logs, since the
    // install further down puts the new session in place.
    switch (check_registration_change(*stored, bundle->registration_id, is_own)) {
      case RegistrationCheck::RejectOwnDevice:
        co_return std::unexpected(Error(fmt::format(
            "Registration ID changed for peer device {} (was {}, now {}). This may indicate the device was reinstalled.",
            observed_address(address), *stored, bundle->registration_id)));
      case RegistrationCheck::Replace:
        retry_log()->info("Registration ID changed for {} (was {}, now {}). Session will be replaced.",
                          observed_address(address), *stored, bundle->registration_id);
        break;
      case RegistrationCheck::Unchanged:
        break;
    }
  }
  if (target.device != 0) {
    // A companion's bundle needs its device identity to check out against the primary's
    // stored identity; when that cannot be checked only a device already listed passes.
    std::optional<AdvCheck> check;
    if (bundle->device_identity) {
      // Stays empty when the primary's identity cannot be loaded, is not stored or has an
      // unexpected size. The validation can then answer NoAccountKey, which leaves the decision to
      // the device list.
      std::optional<std::array<std::uint8_t, 32>> account_key;
      auto primary = address_of(target.with_device(0));
      auto loaded = co_await needs_.signal->cache()->get_identity(primary, backend);
      if (!loaded) {
        retry_log()->debug("ADV fallback: failed to load account identity for {}: {}", observed(target),
                           loaded.error()->message());
      } else if (*loaded && (*loaded)->size() == 32) {
        std::array<std::uint8_t, 32> k{};
        std::copy((*loaded)->begin(), (*loaded)->end(), k.begin());
        account_key = k;
      } else if (*loaded && (*loaded)->size() == 33) {
        // The 33-byte form is the serialized key with one type byte in front, so bytes 1 to 32 are
        // copied. The 32-byte form above is the bare key.
        std::array<std::uint8_t, 32> k{};
        std::copy((*loaded)->begin() + 1, (*loaded)->end(), k.begin());
        account_key = k;
      }
      // Invalid ends the call at once, even for a listed device; being listed helps only where the
      // identity could not be checked.
      switch (oriel_core::adv::validate_adv_with_identity_key(*bundle->device_identity, bundle->identity, account_key)) {
        case oriel_core::adv::AdvValidation::Valid:
          check = AdvCheck::Valid;
          break;
        case oriel_core::adv::AdvValidation::Invalid:
          co_return std::unexpected(
              Error(fmt::format("device-identity ADV validation failed for companion {}", observed(target))));
        case oriel_core::adv::AdvValidation::NoAccountKey:
          check = AdvCheck::NotCheckable;
          break;
      }
    }
    bool known = false;
    // An empty check, from a bundle without a device identity, also differs from Valid, so the
    // device list is asked in that case too.
    if (check != AdvCheck::Valid) known = co_await needs_.devices->has_device(std::string(target.user.view()), target.device);
    auto accepted = accept_companion_bundle(target, check, known);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  }
  oriel_signal::protocol::state::PreKeyBundle signal_bundle;
  signal_bundle.registration_id = bundle->registration_id;
  signal_bundle.device_id = oriel_signal::DeviceId{target.device};
  // The one-time prekey is optional. Its id and key are set together or both left unset, so the
  // bundle never names a prekey it does not carry.
  if (bundle->prekey) {
    signal_bundle.pre_key_id = oriel_signal::protocol::state::PreKeyId{bundle->prekey->id};
    signal_bundle.pre_key_public = oriel_signal::PublicKey(bundle->prekey->key);
  }
  signal_bundle.signed_pre_key_id = bundle->signed_prekey.id;
  signal_bundle.signed_pre_key_public = oriel_signal::PublicKey(bundle->signed_prekey.key);
  signal_bundle.signed_pre_key_signature.assign(bundle->signature.begin(), bundle->signature.end());
  signal_bundle.identity_key = oriel_signal::PublicKey(bundle->identity);

  // This function takes no session lock of its own before the install; the install obtains the
  // lock through the hook. Holding it here as well could leave the install waiting for its own
  // caller.
  prekeys::InstallHooks hooks;
  // The hooks run within this call, which keeps the client alive.
  hooks.session_lock_for = [this](std::string a) -> asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> {
    co_return co_await needs_.signal->session_lock_for(std::move(a));
  };
  hooks.react_to_local_identity_change = [identity = needs_.identity.get()](Jid device) {
    identity->react_to_local_identity_change(std::move(device));
  };
  auto stores = std::make_shared<signal_store::SignalProtocolStoreAdapter>(
      signal_store::AdapterHandles{ctx_.persistence_manager()->device(), needs_.signal->cache(), nullptr});
  oriel_signal::crypto::OsRandom rng;
  auto installed = co_await prekeys::install_prekey_bundle_cached(hooks, target, signal_bundle, stores->session_store,
                                                                  stores->identity_store, rng);
  if (!installed) co_return std::unexpected(Error(installed.error().message()));
  // A failed flush counts as a failed bundle, even though the install itself went through. With
  // keys in the receipt, the caller then stops the resend.
  auto flushed = co_await needs_.signal->flush_signal_cache_batch_safe();
  if (!flushed) co_return std::unexpected(Error(flushed.error().message()));
  retry_log()->info("Processed key bundle from retry receipt for {}", observed_address(address));
  co_return Ok();
}

// Repairs the state toward the device that asked, before the message is encrypted again. False
// comes back in one case, a key bundle that was present but could not be processed; other failures
// are logged and the resend goes on.
asio::awaitable<bool> RetryService::update_local_signal_session(std::string message_id, RetryChatInfo info, Jid target,
                                                          SharedNode node, std::uint8_t count, bool is_own) {
  auto alive = ctx_.keep_alive();
  const ProtocolAddress address = address_of(target);
  const std::string shown = observed_address(address);
  // The sender key mark is set before the bundle is looked at, so it holds even when the bundle is
  // then rejected and nothing is sent now.
  if (info.chat.server == Server::Group || info.chat.is_status_broadcast()) {
    const std::string group = info.chat.to_string();
    std::vector<std::pair<std::string, bool>> entries;
    // False records that this device does not hold our sender key, so a later send to the group
    // has to give it a new distribution.
    entries.emplace_back(target.to_string(), false);
    auto marked = co_await ctx_.persistence_manager()->set_sender_key_status(group, std::move(entries));
    if (!marked) {
      retry_log()->warn("Failed to mark sender key forget for {} in {}: {}", observed(info.requester), group,
                        marked.error().message());
    } else {
      // The cached group entry is dropped after the stored status has changed; dropped earlier, it
      // could be filled again from the old row.
      co_await needs_.sender_key_devices->invalidate_group(group);
      retry_log()->debug("Marked {} for fresh SKDM in {} {} due to retry receipt", observed(target),
                         info.chat.is_status_broadcast() ? "status broadcast" : "group", group);
    }
  }
  const bool has_keys = node->root().get_optional_child("keys") != nullptr;
  auto bundle = co_await process_retry_key_bundle(target, node, is_own, info.requester_is_bot_primary);
  auto backend = ctx_.persistence_manager()->get_device_snapshot()->backend;
  if (!bundle) {
    // With keys present the error means a real rejection. Resending over the old session would
    // ignore that the peer offered a new one, so the resend stops.
    if (has_keys) {
      retry_log()->warn("Key bundle present but rejected for {}: {} — aborting retry resend", shown,
                        bundle.error().message());
      co_return false;
    }
    retry_log()->debug("No key bundle in retry receipt for {}: {}. Checking for reg ID mismatch.", shown,
                       bundle.error().message());
    if (auto received = extract_registration_id_from_node_ref(node->root())) {
      auto peeked = co_await needs_.signal->cache()->peek_session(address, backend);
      if (peeked && *peeked) {
        auto stored = (*peeked)->remote_registration_id();
        // A stored id of 0 is not treated as a mismatch. For example, stored 4021 and received 977
        // deletes the session, while stored 0 and received 977 leaves it.
        if (stored && *stored != 0 && *stored != *received) {
          retry_log()->info(
              "Registration ID mismatch for {} (stored: {}, received: {}). Deleting session since no key bundle "
              "provided.",
              shown, *stored, *received);
          {
            // The lock keeps the deletion apart from an encryption running on the same session. It
            // is released before the flush, and retransmit_message_prepared asks for a session
            // again before it encrypts.
            auto lock = co_await needs_.signal->session_lock_for(std::string(address.as_str()));
            auto guard = co_await lock->lock();
            co_await needs_.signal->cache()->delete_session(address);
          }
          co_await needs_.signal->flush_signal_cache_batch_safe_logged("reg ID mismatch session deletion");
        }
      }
    }
  }
  // Base-key collision: saved at retry 2, compared once from retry 3.
  auto peeked = co_await needs_.signal->cache()->peek_session(address, backend);
  // Without a readable session there is no base key to save or compare, and the resend still goes
  // on.
  if (!peeked) co_return true;
  auto base = base_key_of(*peeked);
  if (!base) co_return true;
  const std::string a(address.as_str());
  // The peeked record was read after the bundle and the mismatch step, so this works on the
  // session as those left it.
  switch (base_key_step(count)) {
    case BaseKeyStep::Nothing:
      break;
    case BaseKeyStep::Save: {
      // The key is stored per address and message id, so retries of different messages do not
      // overwrite each other's saved key. A failed save is logged and costs only the later
      // comparison.
      auto saved = co_await backend->save_base_key(a, message_id, *base);
      if (saved) {
        retry_log()->info("Saved base key for {} at retry #{} for collision detection", shown, count);
      } else {
        retry_log()->warn("Failed to save base key for {}: {}", shown, saved.error().message());
      }
      break;
    }
    case BaseKeyStep::Compare: {
      auto same = co_await backend->has_same_base_key(a, message_id, *base);
      // On a failed read the saved key stays in place, so a later retry can still compare it.
      if (!same) {
        retry_log()->warn("Failed to check base key for {}: {}", shown, same.error().message());
        break;
      }
      (void)co_await backend->delete_base_key(a, message_id);
      // An equal key means that the session is still the one from the earlier retry, the one the
      // peer keeps failing with. Deleting it forces a new one; a different key shows that this has
      // already happened.
      if (*same) {
        retry_log()->info(
            "Base key collision detected for {} (msg {}) at retry #{}. Session hasn't been regenerated. Forcing fresh "
            "session.",
            shown, message_id, count);
        {
          auto lock = co_await needs_.signal->session_lock_for(a);
          auto guard = co_await lock->lock();
          co_await needs_.signal->cache()->delete_session(address);
        }
        co_await needs_.signal->flush_signal_cache_batch_safe_logged("base key collision — forcing fresh session");
      } else {
        retry_log()->info("Base key changed for {} (msg {}) at retry #{} - session regenerated", shown, message_id,
                          count);
      }
      break;
    }
  }
  co_return true;
}

// ---- Repairs ----

asio::awaitable<void> RetryService::rotate_for_unknown_participant(Jid chat, Jid requester,
                                                             std::shared_ptr<const cache_store::GroupInfo> group) {
  auto alive = ctx_.keep_alive();
  // A requester with a LID address ends here, before any comparison with the member list.
  if (requester.server == Server::Lid) co_return;
  const std::string chat_text = chat.to_string();
  // Without group info nobody can be recognised as a member, so the code goes on to rotate.
  if (group) {
    for (const auto& p : group->participants) {
      // Users are compared without their device, so a new companion of a known member does not
      // cause a rotation.
      if (p.user == requester.user) co_return;
    }
  }
  retry_log()->warn("Unknown device {} in group {} — forcing full sender key rotation", observed(requester), chat_text);
  {
    // Deleting the key and clearing the tracking must appear as one step to whoever else takes
    // this lock. A send between the two could otherwise create a new key while the old tracking
    // still lists devices as having one.
    auto guard = co_await needs_.signal->group_distribution_lock(chat);
    auto snap = ctx_.persistence_manager()->get_device_snapshot();
    std::vector<Jid> own;
    // Own sender keys are stored per own address. A group in Pn mode clears the phone-number one,
    // a Lid group the LID one, and with the mode unknown both are cleared.
    const bool want_lid = !group || group->addressing_mode == oriel_core::types::AddressingMode::Lid;
    const bool want_pn = !group || group->addressing_mode == oriel_core::types::AddressingMode::Pn;
    if (want_lid && snap->device.lid) own.push_back(*snap->device.lid);
    if (want_pn && snap->device.pn) own.push_back(*snap->device.pn);
    for (const Jid& j : own) {
      const auto name = oriel_signal::protocol::SenderKeyName::from_parts(chat_text, address_of(j).as_str());
      co_await needs_.signal->cache()->delete_sender_key(name.as_str());
    }
    // Clearing the tracking goes with deleting the key: devices still recorded as holding a key
    // would not be sent the new one.
    auto reset = co_await needs_.sender_key_devices->reset_sender_key_device_tracking(chat_text);
    if (!reset) retry_log()->warn("Failed to clear sender key devices for rotation: {}", reset.error().message());
  }
  co_await needs_.signal->flush_signal_cache_batch_safe_logged("unknown-participant rotation");
}

// Deletes the session so that the resend has to set up a new one, when should_recreate_session_at
// gives a reason. handle_retry_receipt calls this for receipts without keys; after a bundle it
// would throw away the session just installed.
asio::awaitable<void> RetryService::recreate_session_if_needed(Jid encryption_jid, std::uint8_t count, std::string message_id) {
  auto alive = ctx_.keep_alive();
  const ProtocolAddress address = address_of(encryption_jid);
  std::optional<std::string_view> reason;
  {
    // The lock covers the check, the time record and the deletion, so two retries from the same
    // device cannot both read the old time and both delete.
    auto lock = co_await needs_.signal->session_lock_for(std::string(address.as_str()));
    auto guard = co_await lock->lock();
    const auto now = oriel_core::time::Instant::now();
    auto has = co_await needs_.signal->cache()->has_session(address,
                                                            ctx_.persistence_manager()->get_device_snapshot()->backend);
    // If the store cannot say whether a session exists, nothing is deleted or recorded, and the
    // caller still continues with the resend.
    if (!has) {
      retry_log()->warn("should_recreate_session: has_session failed for {}: {} — skipping recreate",
                        observed_address(address), has.error()->message());
      co_return;
    }
    auto last = co_await state_->recreations.get(encryption_jid);
    reason = should_recreate_session_at(*has, count, last, now);
    if (!reason) co_return;
    // The time recorded is the same one the decision used. It is written before the deletion,
    // under the lock, so the next retry is measured against this one.
    co_await state_->recreations.insert(encryption_jid, now);
    retry_log()->info("Recreating session with {} for retry of {}: {}", observed(encryption_jid), message_id, *reason);
    co_await needs_.signal->cache()->delete_session(address);
  }
  co_await needs_.signal->flush_signal_cache_batch_safe_logged("should_recreate_session", message_id);
}

// ---- The re-send ----

asio::awaitable<Ok> RetryService::retransmit_message_prepared(Retransmission r) {
  auto alive = ctx_.keep_alive();
  // A status leaves here at once for the group stanza path; the rest of this method encrypts for a
  // single session.
  if (r.cls == RetransmissionClass::Status) {
    co_return co_await retransmit_status(std::move(r.message_id), std::move(r.message), r.target, r.chat);
  }
  // Waits for the offline phase to end before any session is fetched or used for the resend.
  co_await needs_.offline->wait_for_end();
  std::vector<Jid> devices;
  devices.push_back(r.encryption_jid);
  // Any session deleted by the repairs is set up again here, before the session lock is taken
  // below.
  auto sessions = co_await needs_.sessions->ensure_sessions_resolved(std::move(devices));
  if (!sessions) co_return std::unexpected(Error(sessions.error().message()));

  auto destination =
      pairwise_retry_destination(r.cls, r.chat, r.target, r.recipient, r.group_info.get());
  if (!destination) co_return std::unexpected(Error("unsupported retransmission chat class"));
  // Checked before encrypting, because encryption advances the sending chain and that cannot be
  // taken back for a refused message.
  if (auto checked = check_retransmission(r.message_id, r.count); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto plaintext =
      std::make_shared<const std::vector<std::uint8_t>>(oriel_core::messages::MessageUtils::encode_and_pad(r.message));
  auto snap = ctx_.persistence_manager()->get_device_snapshot();
  std::optional<oriel_binary::Node> stanza;
  {
    const ProtocolAddress address = address_of(r.encryption_jid);
    // Held from the pre-key check to the finished stanza, so the session cannot change between
    // deciding whether a pre-key message would result and encrypting. It is released before the
    // send.
    auto lock = co_await needs_.signal->session_lock_for(std::string(address.as_str()));
    auto guard = co_await lock->lock();
    // These are store handles; the name hides the outer result of ensure_sessions_resolved.
    auto sessions = needs_.signal->stores().session_store.clone_box();
    auto identities = needs_.signal->stores().identity_store.clone_box();
    if (!snap->device.account) {
      // Without a signed identity a pre-key message cannot be sent: refuse before the
      // sending chain moves.
      auto record = co_await sessions->load_session(address);
      if (!record) co_return std::unexpected(Error(record.error().message()));
      // A pre-key message results when there is no record, when the record has no current state,
      // or when an earlier pre-key message on it has not yet been acknowledged.
      bool would_prekey = !*record || !(*record)->session_state();
      if (!would_prekey) {
        auto pending = (*record)->session_state()->unacknowledged_pre_key_message_items();
        would_prekey = pending && pending->has_value();
      }
      if (would_prekey) {
        co_return std::unexpected(Error(
            "pairwise retry pkmsg requires <device-identity> (account is None); refusing before message_encrypt to "
            "avoid advancing the sender chain"));
      }
    }
    // The send's own per-device encryption, for the one device that asked.
    auto encrypted = co_await send::encrypt_one_device(r.encryption_jid, plaintext, send::SendStores{*sessions, *identities});
    if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
    // Success without a cipher result is possible, so the inner optional is tested before it is
    // dereferenced.
    if (!*encrypted) co_return std::unexpected(Error("Unexpected encryption message type for pairwise retry"));
    send::EncryptOneResult& cipher = **encrypted;
    // Takes the message type that encryption really produced. With no account, the check above has
    // already refused the pre-key case.
    auto identity = send::needs_device_identity(cipher.is_pkmsg, snap->device.account.get());
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    auto edit = oriel_core::types::EditAttribute::infer_from_message(r.message);
    RetransmitPayload payload;
    payload.message_id = r.message_id;
    payload.stanza_type = std::string(send::classify::stanza_type_from_message(r.message));
    // An edit of kind Empty is left out, so the payload carries no edit value for an ordinary
    // message.
    if (edit && edit->kind() != oriel_core::types::EditAttribute::Kind::Empty) payload.edit = edit->to_string_val();
    payload.pkmsg = cipher.is_pkmsg;
    payload.ciphertext = cipher.ciphertext;
    payload.count = r.count;
    if (auto media = send::classify::media_type_from_message(r.message)) payload.media_type = std::string(*media);
    payload.hide_decrypt_fail = send::classify::should_hide_decrypt_fail_for_send(edit, r.message);
    payload.device_identity = std::move(*identity);
    stanza.emplace(build_retransmit_stanza(*destination, payload));
  }
  // The signal state changed by the encryption above is written by send_retry_stanza before the
  // stanza goes out.
  co_return co_await send_retry_stanza(std::move(*stanza));
}

// ---- The retry receipt ----

asio::awaitable<Ok> RetryService::handle_retry_receipt(events::Receipt receipt, SharedNode node) {
  auto alive = ctx_.keep_alive();
  const auto& root = node->root();
  // Receipts that are refused, ignored or throttled end in Ok. An error is returned when the
  // request cannot be read, a needed lookup fails or the resend itself fails.
  auto request = read_retry_request(root);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::string& message_id = request->message_id;
  const std::uint8_t count = request->count;
  // Retry 4 is still answered, retry 5 is not.
  if (count > 4) {
    retry_log()->debug("Refusing retry #{} for message {} from {}: exceeds max attempts ({})", count, message_id,
                       observed(receipt.source.sender), kMaxRetryCount);
    co_return Ok();
  }
  auto snap = ctx_.persistence_manager()->get_device_snapshot();
  const auto own_pn = snap->device.pn;
  const auto own_lid = snap->device.lid;
  // The own addresses were copied out, so the snapshot need not be held through the awaits that
  // follow.
  snap.reset();
  auto resolved = resolve_retry_chat_info(receipt, root, own_pn, own_lid);
  if (!resolved) co_return Ok();
  RetryChatInfo info = std::move(*resolved);
  auto cls = validate_retransmission(info.chat, info.requester, message_id, count, info.recipient);
  if (!cls) {
    retry_log()->debug("Ignoring malformed retry request: {}", cls.error().message());
    co_return Ok();
  }
  // The key joins chat, message and requester, so a receipt repeated while the first is still
  // being answered is dropped, and requests for other messages are not held up.
  const std::string key = build_retry_processing_key(info.chat, message_id, info.requester);
  // The guard leaves the set on every way out, cancellation included.
  auto in_progress = state_->in_progress->try_begin(key);
  if (!in_progress) {
    retry_log()->debug("Ignoring retry for {}: a retry is already in progress.", key);
    co_return Ok();
  }

  // Device 0 counts as known without a lookup. For an unlisted companion a sync of its user is
  // scheduled, and the request goes on for now; it is dropped further down unless the receipt
  // brought keys.
  bool device_known = info.requester.device == 0;
  if (!device_known) device_known = co_await needs_.devices->has_device(std::string(info.requester.user.view()), info.requester.device);
  if (!device_known) co_await needs_.devices->schedule_unknown_device_sync(info.requester.to_non_ad());

  // The sent message, under the chat's key or else its other namespace.
  std::optional<oriel_proto::Message> message;
  // Set when the message was found under the chat's other namespace. It later decides which
  // address the session is looked up under.
  std::optional<Jid> found_alt;
  {
    Jid chat = co_await needs_.lids->resolve_encryption_jid(info.chat);
    events::ChatMessageId primary{std::move(chat), message_id};
    // Peeking leaves the message in place, so both keys are peeked first. The taking lookup, which
    // removes what it finds, is tried after neither peek found the message.
    message = co_await needs_.sessions->peek_by_key(primary);
    std::optional<Jid> alt = co_await needs_.lids->swap_pn_lid_namespace(info.chat);
    std::optional<events::ChatMessageId> alt_key;
    if (alt) alt_key.emplace(events::ChatMessageId{*alt, message_id});
    // Example: the receipt names the chat by phone number, but the message was stored under the
    // LID. The first lookup finds nothing, the second finds it, and found_alt holds the LID
    // address.
    if (!message && alt_key) {
      message = co_await needs_.sessions->peek_by_key(*alt_key);
      if (message) found_alt = alt;
    }
    if (!message) {
      message = co_await needs_.sessions->try_take_by_key(primary);
      if (!message && alt_key) {
        message = co_await needs_.sessions->try_take_by_key(*alt_key);
        if (message) found_alt = alt;
      }
      if (!message) {
        retry_log()->debug("Ignoring retry for message {}: already handled or not found in cache.", message_id);
        co_return Ok();
      }
      // Put back at once (after the take's delete), so a later retry still finds it.
      co_await needs_.sessions->add_recent_message(info.chat, message_id, *message, std::nullopt);
    }
  }

  Jid encryption;
  // In a direct chat the chat address is also the peer's address, so the namespace that held the
  // message is used for the requester. User and server are replaced and the device is kept: device
  // 3 of a phone number becomes device 3 of the LID. A group address names no person, which is why
  // group-like classes are left out.
  if (found_alt && !is_group_like(*cls) && !info.requester_is_bot) {
    Jid moved = info.requester;
    moved.user = found_alt->user;
    moved.server = found_alt->server;
    info.requester = moved;
    encryption = moved;
  } else if (*cls == RetransmissionClass::Status && info.requester.server == Server::Pn) {
    // Just the encryption address moves to the LID; info.requester stays on the phone number and
    // remains the target. Without a mapped LID both are the same, and a failed lookup ends the
    // request with an error.
    auto entry = co_await needs_.lids->get_entry_by_user(info.requester);
    if (!entry) co_return std::unexpected(Error(entry.error().message()));
    encryption = info.requester;
    if (*entry && (*entry)->lid) {
      encryption.user = oriel_binary::CompactString(*(*entry)->lid);
      encryption.server = Server::Lid;
    }
  } else {
    encryption = co_await needs_.lids->resolve_encryption_jid(info.requester);
  }

  const bool has_keys = root.get_optional_child("keys") != nullptr;
  // An unlisted device that sends no bundle gives nothing to build on, so the request ends before
  // any session or sender key is changed.
  if (!has_keys && !device_known) {
    // The requester's user is shown in its log-safe form.
    retry_log()->warn("handle_retry_receipt: device not found for device={}, user={}", info.requester.device,
                      observed(info.requester.to_non_ad()));
    co_return Ok();
  }
  // Own devices skip the admission policy, and a changed registration id is rejected for them
  // instead of replacing the session.
  const bool own_device = OwnAddresses{own_pn, own_lid}.is_own_user(info.requester);

  if (!own_device && is_group_like(*cls)) {
    std::shared_ptr<RetryAdmission> policy;
    {
      // The pointer is copied under the lock and the policy called after it is released, so a slow
      // policy does not block set_retry_admission.
      std::lock_guard lk(state_->admission_m);
      policy = state_->admission;
    }
    if (policy && !policy->admit(info.chat, info.requester, count)) {
      retry_log()->debug("Retry receipt from {} in {} dropped by RetryAdmission policy", observed(info.requester),
                         observed(info.chat));
      co_return Ok();
    }
  }

  // Stays null for other chats and after a failed query. The rotation then treats the requester as
  // unknown, and the membership check below asks for fresh metadata.
  std::shared_ptr<const cache_store::GroupInfo> group_info;
  if (info.chat.server == Server::Group) {
    auto groups = needs_.group_info.shared();
    auto got = co_await groups->query_group_info(info.chat, false);
    if (!got) {
      retry_log()->warn("Failed to fetch group info for retry of msg {} in {}: {}", message_id, observed(info.chat),
                        got.error().message());
    } else {
      group_info = std::move(*got);
    }
  }

  // Runs before the membership check, so the sender key is rotated even if the requester is then
  // refused the message.
  if (*cls == RetransmissionClass::Group) co_await rotate_for_unknown_participant(info.chat, info.requester, group_info);

  // Only a requester who received the message gets it again: a group member (the metadata
  // refreshed once on a miss), a recipient of the status; never a broadcast list.
  if (*cls == RetransmissionClass::Group) {
    bool member = group_info && is_group_member(*group_info, info.requester);
    if (!member) {
      // The forced query covers a member who joined after the cached metadata was read. If it
      // fails, member stays false and nothing is sent.
      auto refreshed = co_await needs_.group_info->query_group_info(info.chat, true);
      if (refreshed && *refreshed) member = is_group_member(**refreshed, info.requester);
    }
    if (!member) {
      retry_log()->debug("Not re-sending message {} to {}: not a member of {}", message_id, observed(info.requester),
                         observed(info.chat));
      co_return Ok();
    }
  } else if (*cls == RetransmissionClass::Status) {
    // The sender key rows of the status chat serve as the list of recipients. If they cannot be
    // read, nobody counts as one and the status is not sent.
    auto rows = co_await ctx_.persistence_manager()->get_sender_key_devices(info.chat.to_string());
    bool recipient = false;
    if (rows) {
      for (const auto& [device, _] : *rows) {
        auto jid = Jid::from_str(device);
        // The rows may hold either form of the address, so the user is compared with both the
        // requester and the encryption address. Devices are not compared, and rows that do not
        // parse are passed over.
        if (jid && (jid->user == info.requester.user || jid->user == encryption.user)) recipient = true;
      }
    }
    if (!recipient) {
      retry_log()->debug("Not re-sending status {} to {}: not a recipient", message_id, observed(info.requester));
      co_return Ok();
    }
  } else if (*cls == RetransmissionClass::Broadcast) {
    retry_log()->debug("Not re-sending broadcast-list message {} to {}", message_id, observed(info.requester));
    co_return Ok();
  } else if (info.requester_is_bot && info.recipient && info.chat != info.from.to_non_ad()) {
    // A bot naming another chat gets the message only when it was sent in the bot's chat.
    retry_log()->debug("Not re-sending message {} of {} to bot {}", message_id, observed(info.chat),
                       observed(info.requester));
    co_return Ok();
  }

  // The pairwise session is changed from here on, after the refusals above, so a requester who may
  // not have the message cannot cause its replacement.
  bool go_on = co_await update_local_signal_session(message_id, info, encryption, node, count, own_device);
  if (!go_on) co_return Ok();
  // A receipt with keys has just had its bundle installed, so recreation is left to receipts
  // without them.
  if (!has_keys) co_await recreate_session_if_needed(encryption, count, message_id);
  // The server test comes first, so other chats do not draw on the limiter. A throttled retry
  // keeps the repairs made above, and the next one starts from them.
  if (info.chat.server == Server::Group && !co_await state_->limiter.try_acquire(info.chat)) {
    retry_log()->debug("Throttling resend of {} to {}: per-chat resend rate cap reached", message_id,
                       observed(info.chat));
    co_return Ok();
  }
  retry_log()->info("Resending message {} to {} (retry #{})", message_id, observed(info.chat), count);
  Retransmission r;
  r.message_id = message_id;
  // The message is moved out here and not read again in this method; a stored copy stays behind
  // for later retries.
  r.message = std::move(*message);
  r.encryption_jid = encryption;
  // A direct message is addressed to the receipt's sender, the other classes to the requester. The
  // session used for encryption is given separately in encryption_jid.
  r.target = *cls == RetransmissionClass::Direct ? info.from : info.requester;
  r.recipient = info.recipient;
  r.group_info = group_info;
  r.cls = *cls;
  r.count = count;
  r.chat = info.chat;
  co_return co_await retransmit_message_prepared(std::move(r));
}

// Sends a status again through the group stanza builder, with the one device that asked as its
// whole target list. The chat's distribution lock is held through preparing, sending and
// recording, so no other holder of it can change the sender key state in between.
asio::awaitable<Ok> RetryService::retransmit_status(std::string message_id, oriel_proto::Message message, Jid target,
                                                    Jid chat) {
  auto alive = ctx_.keep_alive();
  auto resolver = needs_.send_context.shared();
  if (!resolver) co_return std::unexpected(Error(client::ClientError::not_connected().message()));
  auto snap = ctx_.persistence_manager()->get_device_snapshot();
  if (!snap->device.pn) co_return std::unexpected(Error(client::ClientError::not_logged_in().message()));
  if (!snap->device.lid) co_return std::unexpected(Error("cannot retransmit status without a device LID"));
  // User and device must both match for the refusal. If this is device 2, a request from device 2
  // is refused, while device 5 of the same account passes. Both optionals were checked just above,
  // so they can be dereferenced.
  for (const auto* own : {&snap->device.pn, &snap->device.lid}) {
    if (target.user == (*own)->user && target.device == (*own)->device) {
      co_return std::unexpected(Error("cannot retransmit a status to the sending device itself"));
    }
  }
  // An optional holds the guard so that it can be released before the end of the function, ahead
  // of the device list updates.
  std::optional<oriel_core::sync::Mutex::Guard> held;
  held.emplace(co_await needs_.signal->group_distribution_lock(chat));

  // The group info has no participants: the device to reach comes from the target list, not from a
  // member list.
  auto info = std::make_shared<const cache_store::GroupInfo>(std::vector<Jid>{}, oriel_core::types::AddressingMode::Lid);
  auto shared = std::make_shared<const oriel_proto::Message>(std::move(message));
  auto encoded = std::make_shared<const std::vector<std::uint8_t>>(oriel_core::codec::message_to_vec(*shared));
  // The clones stay in locals because the input below is built from the objects they point to, and
  // these must last until the stanza is prepared.
  auto sessions = needs_.signal->stores().session_store.clone_box();
  auto identities = needs_.signal->stores().identity_store.clone_box();
  // The adapter only forwards to the shared Signal store cache (as in the group send).
  auto& sender_keys = const_cast<signal_store::SenderKeyAdapter&>(needs_.signal->stores().sender_key_store);
  std::vector<Jid> targets{target};
  groups::GroupStanzaInput input{std::move(targets),
                                 info,
                                 *snap->device.pn,
                                 *snap->device.lid,
                                 chat,
                                 shared,
                                 message_id,
                                 {},
                                 snap->device.account,
                                 nullptr,
                                 oriel_core::types::EditAttribute::infer_from_message(*shared),
                                 encoded,
                                 false,
                                 true,
                                 ctx_.runtime(),
                                 std::move(resolver),
                                 send::SendStores{*sessions, *identities},
                                 sender_keys};
  auto preparing = groups::prepare_group_stanza(std::move(input));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    held.reset();
    // This error names users whose device lists are out of date. Their entries are dropped so that
    // the next attempt reads them anew; the status itself is not retried here and the error goes
    // back to the caller.
    if (const auto* required = oriel_core::find_cause<groups::RequiredSenderKeyDistributionError>(prepared.error())) {
      for (const auto& user : required->stale_device_users()) co_await needs_.devices->invalidate_user(user);
    }
    co_return std::unexpected(std::move(prepared.error()));
  }
  auto sent = co_await send_retry_stanza(std::move(prepared->node));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Recorded only after the send succeeded. Had it been written earlier, a failed send would leave
  // devices marked as holding a sender key that never reached them.
  co_await needs_.sender_key_devices->update_sender_key_devices(chat.to_string(), std::move(prepared->distributed_devices));
  held.reset();
  // Done after the lock is released, since dropping device list entries does not touch the sender
  // key state it guards.
  for (const auto& user : prepared->stale_device_users) co_await needs_.devices->invalidate_user(user);
  co_return std::expected<void, oriel_core::Error>();
}

}  // namespace oriel::retry
