// The asynchronous decryption entry points: checkout, responder set-up, identity check and
// save around the synchronous decryption, and the commit or rollback of the checkout.

#include <stdexcept>

#include "session_log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/protocol/ratchet/setup.hpp"
#include "oriel_signal/protocol/session_cipher.hpp"

namespace oriel_signal::protocol::session_cipher {
namespace {

using detail::address_for_log;

// Steps 3 to 7 of the normal path on the checked-out record.
boost::asio::awaitable<Result<crypto::Bytes>> decrypt_signal_in_checkout(
    DecryptInput input, const ProtocolAddress& address, state::SessionRecord& record,
    IdentityKeyStore& identity_store, RandomSource& rng) {
  // Nothing is applied to the record at this point. The outcome stays pending until commit() at
  // the end, so each early return below leaves the ratchet where it was.
  auto decrypted =
      decrypt_message_with_record(address, record, input, CiphertextMessageType::Whisper, rng);
  if (!decrypted) co_return std::unexpected(decrypted.error());
  auto remote = decrypted->state().remote_identity_key();
  // The optional is nested: the outer layer is the lookup's own failure, the inner one an absent
  // key. Either breaks an invariant of a state that has just decrypted, so it throws rather than
  // returning an error that a caller might handle as a bad message.
  if (!remote || !*remote) {
    throw std::logic_error("successfully decrypted; must have a remote identity key");
  }
  const PublicKey identity = **remote;
  // An archived state's peer goes through the same trust check as the current one's.
  if (decrypted->used_previous_state() && log()->should_log(spdlog::level::debug)) {
    log()->debug("Saving identity for {} from previous session", address_for_log(address));
  }
  // The key comes from the state that decrypted, current or archived, so this check can only run
  // after decryption. The plaintext is held back until it passes.
  auto trusted =
      co_await traits::is_trusted_identity(identity_store, address, identity, Direction::Receiving);
  if (!trusted) co_return std::unexpected(trusted.error());
  // A store that could not answer and a store that answered no are separate failures; only the
  // second becomes untrusted_identity.
  if (!*trusted) {
    // The level is tested first so that the key is not hex-encoded for a line that would be
    // dropped.
    if (log()->should_log(spdlog::level::warn)) {
      log()->warn("Identity key {} is not trusted for remote address {}",
                  oriel_core::text::hex_lower(identity.public_key_bytes()),
                  address_for_log(address));
    }
    co_return std::unexpected(SignalProtocolError::untrusted_identity(address));
  }
  // Saving precedes commit(). If the store fails here, the plaintext is dropped and the record
  // does not advance, which leaves the message keys unspent.
  auto saved = co_await traits::save_identity(identity_store, address, identity);
  if (!saved) co_return std::unexpected(saved.error());
  co_return decrypted->commit();
}

// Steps 2 to 4 of the pre-key path: the trust check, then the state with the message's
// base key, reused or built as the responder. Gives the one-time pre-key consumed.
boost::asio::awaitable<Result<std::optional<state::PreKeyId>>> set_up_responder(
    const PreKeySignalMessage& message, const ProtocolAddress& address,
    state::SessionRecord& record, IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store) {
  using None = std::optional<state::PreKeyId>;
  // The identity arrives in the message itself, so trust is settled before any session is promoted
  // or any private pre-key is read.
  auto trusted = co_await traits::is_trusted_identity(identity_store, address,
                                                      message.identity_key(), Direction::Receiving);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(SignalProtocolError::untrusted_identity(address));

  const auto base_key = message.base_key().serialize();
  // Messages that repeat a base key belong to a session already set up. For example, a first
  // message naming pre-key 7 builds a state and yields 7; a second with the same version and base
  // key matches that state, returns an empty optional and never reads the pre-key store.
  // Rebuilding here would discard the ratchet progress made since.
  if (record.promote_matching_session(message.message_version(), base_key)) co_return None{};

  auto signed_record = co_await signed_pre_key_store.get_signed_pre_key(message.signed_pre_key_id());
  if (!signed_record) co_return std::unexpected(signed_record.error());
  auto signed_pair = signed_record->key_pair();
  if (!signed_pair) co_return std::unexpected(signed_pair.error());

  const auto& session_log = detail::session_log;
  // Stays empty when the message names no one-time pre-key, and the session is then built from the
  // signed pre-key alone.
  std::optional<KeyPair> one_time;
  if (const auto id = message.pre_key_id()) {
    if (session_log()->should_log(spdlog::level::debug)) {
      session_log()->debug("processing PreKey message from {} with one-time prekey {}",
                           address_for_log(address), *id);
    }
    auto pre_key = co_await pre_key_store.get_pre_key(state::PreKeyId{*id});
    // A named pre-key that cannot be loaded ends the set-up. There is no fallback to the signed
    // pre-key alone, since the two sides would derive different secrets.
    if (!pre_key) co_return std::unexpected(pre_key.error());
    auto pair = pre_key->key_pair();
    if (!pair) co_return std::unexpected(pair.error());
    one_time = std::move(*pair);
  } else if (session_log()->should_log(spdlog::level::debug)) {
    session_log()->debug(
        "processing PreKey message from {} without one-time prekey (using signed prekey only)",
        address_for_log(address));
  }

  auto identity = co_await identity_store.get_identity_key_pair();
  if (!identity) co_return std::unexpected(identity.error());
  // The initiator takes the signed pre-key as the responder's first ratchet key.
  const ratchet::BobSignalProtocolParameters parameters{
      std::move(one_time), *identity,           *signed_pair,
      *signed_pair,        message.identity_key(), message.base_key()};
  // The new state is a local until promote_fresh_state, so a failure up to that call leaves the
  // record's sessions as they were.
  auto fresh = ratchet::initialize_bob_session(parameters);
  if (!fresh) co_return std::unexpected(fresh.error());
  auto registration_id = co_await identity_store.get_local_registration_id();
  if (!registration_id) co_return std::unexpected(registration_id.error());
  // Both registration ids must be set before the promotion below, which moves the state away.
  fresh->set_local_registration_id(*registration_id);
  fresh->set_remote_registration_id(message.registration_id());
  record.promote_fresh_state(std::move(*fresh));
  // None is the alias for the optional type, so this returns a filled optional. The id is read
  // from the message again because one_time held only the key pair. The pre-key is not removed
  // here; the caller learns which one was used.
  if (const auto id = message.pre_key_id()) co_return None(state::PreKeyId{*id});
  co_return None{};
}

// Steps 2 to 8 of the pre-key path on the checked-out record.
boost::asio::awaitable<Result<PreKeyDecrypt>> decrypt_prekey_in_checkout(
    DecryptInput input, const ProtocolAddress& address, state::SessionRecord& record,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng) {
  const PreKeySignalMessage& message = input.pre_key_message();
  auto pre_key_id = co_await set_up_responder(message, address, record, identity_store,
                                              pre_key_store, signed_pre_key_store);
  if (!pre_key_id) {
    // The log text is built from the record as set-up left it, with the single set-up error passed
    // as a one-element list.
    if (log()->should_log(spdlog::level::err)) {
      log()->error("{}", create_decryption_failure_log(address, {pre_key_id.error()}, record,
                                                       message.message()));
    }
    co_return std::unexpected(pre_key_id.error());
  }
  // Set-up has put the state with the message's base key in place, so decryption runs against the
  // record just changed. A failure from here on relies on the caller's rollback to undo that
  // promotion.
  auto decrypted =
      decrypt_message_with_record(address, record, input, CiphertextMessageType::PreKey, rng);
  if (!decrypted) co_return std::unexpected(decrypted.error());
  // No second trust check is needed: set_up_responder has already checked this same key, on the
  // reuse path as well.
  auto saved = co_await traits::save_identity(identity_store, address, message.identity_key());
  if (!saved) co_return std::unexpected(saved.error());
  // Braced initialisers run left to right, so the commit comes first. The last field tells the
  // caller that a different identity was stored for this address before.
  co_return PreKeyDecrypt{decrypted->commit(), *pre_key_id, *saved == IdentityChange::ReplacedExisting};
}

}  // namespace

boost::asio::awaitable<Result<crypto::Bytes>> message_decrypt_signal_input(
    DecryptInput input, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, RandomSource& rng) {
  // This path loads without creating, because an ordinary message cannot start a session. The
  // result has two layers: an error from the store, or an empty optional when no record exists.
  auto checkout = co_await SessionCheckout::load(session_store, remote_address);
  if (!checkout) co_return std::unexpected(checkout.error());
  if (!*checkout) co_return std::unexpected(SignalProtocolError::session_not_found(remote_address));
  state::SessionRecord& record = (*checkout)->record_mut();
  // This initial error stands when the record turns out to have no usable state.
  Result<crypto::Bytes> result = std::unexpected(SignalProtocolError::session_not_found(remote_address));
  // Both conditions are needed. A record with no current state but two archived ones is still
  // tried, as an archived state may match.
  if (!record.session_state() && record.previous_session_count() == 0) {
    if (log()->should_log(spdlog::level::warn)) {
      log()->warn(
          "Session record for {} exists but has no usable state (no current, 0 previous). "
          "Treating as SessionNotFound.",
          address_for_log(remote_address));
    }
  } else {
    result = co_await decrypt_signal_in_checkout(input, remote_address, record, identity_store, rng);
  }
  // The record goes back either way: advanced after success, as loaded after a failure.
  auto committed = co_await (*checkout)->commit();
  // A failed commit outranks the decryption result: even a good plaintext is withheld, so the
  // caller never receives a message whose ratchet step was not stored.
  if (!committed) co_return std::unexpected(committed.error());
  co_return result;
}

boost::asio::awaitable<Result<PreKeyDecrypt>> message_decrypt_prekey_input(
    DecryptInput input, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng) {
  (void)input.pre_key_message();  // the input holds a pre-key message
  auto checkout = co_await SessionCheckout::load_or_create(session_store, remote_address);
  if (!checkout) co_return std::unexpected(checkout.error());
  // The snapshot must be taken before record_mut() is handed out, because responder set-up changes
  // the record in place ahead of the decryption that proves the message genuine.
  std::optional<state::SessionRecord> snapshot = checkout->snapshot_for_rollback();
  auto result = co_await decrypt_prekey_in_checkout(input, remote_address, checkout->record_mut(),
                                                    identity_store, pre_key_store,
                                                    signed_pre_key_store, rng);
  // Unlike the ordinary path, a failure here does not commit the record. The snapshot goes back to
  // the checkout and the original error is returned.
  if (!result) {
    checkout->rollback(std::move(snapshot));
    co_return result;
  }
  auto committed = co_await checkout->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return result;
}

namespace {

// Names only the two kinds the entry points reject. Whatever is not a sender key message is
// reported as plaintext, so callers must have ruled out the two session kinds first.
std::string kind_text(const CiphertextMessage& message) {
  if (std::holds_alternative<SenderKeyMessage>(message)) {
    return std::string(debug_name(CiphertextMessageType::SenderKey));
  }
  return std::string(debug_name(CiphertextMessageType::Plaintext));
}

}  // namespace

// Takes the message and stores by reference, so the caller must keep them alive until the
// coroutine finishes, not merely until the call returns.
boost::asio::awaitable<Result<PreKeyDecrypt>> message_decrypt(
    const CiphertextMessage& message, const ProtocolAddress& remote_address,
    SessionStore& session_store, IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng) {
  if (const auto* whisper = std::get_if<SignalMessage>(&message)) {
    auto plaintext = co_await message_decrypt_signal_input(
        DecryptInput::borrowed(*whisper), remote_address, session_store, identity_store, rng);
    if (!plaintext) co_return std::unexpected(plaintext.error());
    // An ordinary message uses up no one-time pre-key, hence the empty id.
    co_return PreKeyDecrypt{std::move(*plaintext), std::nullopt};
  }
  if (const auto* pre_key = std::get_if<PreKeySignalMessage>(&message)) {
    co_return co_await message_decrypt_prekey_input(DecryptInput::borrowed(*pre_key),
                                                    remote_address, session_store, identity_store,
                                                    pre_key_store, signed_pre_key_store, rng);
  }
  // Other kinds are refused before any store is touched.
  co_return std::unexpected(SignalProtocolError::invalid_argument(
      "message_decrypt cannot be used to decrypt " + kind_text(message) + " messages"));
}

// The envelope is taken by value and so lives in the coroutine frame across every suspension,
// where the borrowed variant depends on its caller.
boost::asio::awaitable<Result<PreKeyDecrypt>> message_decrypt_owned(
    OwnedCiphertext envelope, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng) {
  // Tested before message() is read, so a spent envelope gives an invalid-argument error and no
  // session is checked out.
  if (envelope.consumed()) {
    co_return std::unexpected(
        SignalProtocolError::invalid_argument("owned ciphertext was already consumed"));
  }
  const CiphertextMessage& message = envelope.message();
  // Only the kind is tested here, since the input is built from the whole envelope and not from
  // the message inside it.
  if (std::holds_alternative<SignalMessage>(message)) {
    auto plaintext = co_await message_decrypt_signal_input(
        DecryptInput::owned(envelope), remote_address, session_store, identity_store, rng);
    if (!plaintext) co_return std::unexpected(plaintext.error());
    co_return PreKeyDecrypt{std::move(*plaintext), std::nullopt};
  }
  if (std::holds_alternative<PreKeySignalMessage>(message)) {
    co_return co_await message_decrypt_prekey_input(DecryptInput::owned(envelope), remote_address,
                                                    session_store, identity_store, pre_key_store,
                                                    signed_pre_key_store, rng);
  }
  co_return std::unexpected(SignalProtocolError::invalid_argument(
      "message_decrypt_owned cannot decrypt " + kind_text(message) + " messages"));
}

}  // namespace oriel_signal::protocol::session_cipher
