/*
 * Encrypts one message for an existing session. message_encrypt checks out the record, prepare
 * derives the keys and reads the identities without changing anything, and build turns the
 * plaintext into a wire message. Once the identity has passed the trust check and been saved,
 * encrypt_in_checkout advances the sender chain. The ciphertext reaches the caller only after the
 * changed record has been committed, so a chain key is not used for sending while the store still
 * holds the old position.
 */
#include "oriel_signal/protocol/session_cipher.hpp"

#include <algorithm>
#include <limits>

#include "encryption_buffer.hpp"
#include "session_log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/aes_cbc.hpp"

namespace oriel_signal::protocol {
namespace {

using detail::address_for_log;
using detail::structure_error;
using detail::session_cipher_log;

// One buffer per thread, shared by the encryptions that run on it. It must not be held across a
// co_await, where another coroutine could use it on the same thread; build is a plain function and
// so can't be suspended midway.
detail::EncryptionBuffer& encryption_buffer() {
  thread_local detail::EncryptionBuffer buffer;
  return buffer;
}

// Steps 2 to 11: everything up to the built message, without changing the record.
struct Prepared {
  ratchet::keys::MessageKeys keys;
  // The chain key that follows this message. It is kept apart until the message is built and the
  // identity saved.
  ratchet::keys::ChainKey next;
  // Position of the key used for this message, taken before the step; it travels as the message
  // counter.
  std::uint32_t index;
  std::uint8_t version;
  PublicKey ratchet_key;
  PublicKey local_identity;
  PublicKey remote_identity;
};

Result<Prepared> prepare(const ProtocolAddress& address, const state::SessionRecord& record) {
  if (!record.session_state()) {
    return std::unexpected(SignalProtocolError::session_not_found(address));
  }
  const state::SessionState& s = *record.session_state();
  auto chain_key = s.get_sender_chain_key();
  if (!chain_key) return std::unexpected(structure_error(chain_key.error()));
  auto step = chain_key->step_with_message_keys();
  if (!step) return std::unexpected(step.error());
  const auto keys = step->first.generate_keys();
  auto ratchet_key = s.sender_ratchet_key();
  if (!ratchet_key) return std::unexpected(structure_error(ratchet_key.error()));
  const std::uint32_t version = s.session_version();
  // Without this check the cast below would cut the value down: 256 would become version 0.
  if (version > 255) {
    return std::unexpected(
        SignalProtocolError::invalid_session_structure("version does not fit in u8"));
  }
  auto local = s.local_identity_key();
  if (!local) return std::unexpected(structure_error(local.error()));
  auto remote = s.remote_identity_key();
  if (!remote) return std::unexpected(structure_error(remote.error()));
  // The read itself worked but the session has no remote identity; without one there is neither a
  // trust check nor a MAC to compute.
  if (!*remote) {
    return std::unexpected(SignalProtocolError::invalid_state(
        "message_encrypt", "no remote identity key for " + std::string(address.as_str())));
  }
  return Prepared{keys,        step->second, chain_key->index, static_cast<std::uint8_t>(version),
                  *ratchet_key, *local,        **remote};
}

Result<CiphertextMessage> build(crypto::ByteView plaintext, const ProtocolAddress& address,
                                const state::SessionState& s, const Prepared& p) {
  const auto& keys = p.keys;
  crypto::Bytes& buffer = encryption_buffer().get_buffer();
  buffer.clear();
  if (!crypto::aes_cbc::aes_256_cbc_encrypt_into(plaintext, keys.cipher_key, keys.iv, buffer)) {
    session_cipher_log()->error("session state corrupt for {}", address_for_log(address));
    return std::unexpected(
        SignalProtocolError::invalid_session_structure("invalid sender chain message keys"));
  }
  auto pending = s.unacknowledged_pre_key_message_items();
  if (!pending) return std::unexpected(structure_error(pending.error()));
  if (*pending && session_cipher_log()->should_log(spdlog::level::debug)) {
    session_cipher_log()->debug(
        "Building PreKeyWhisperMessage for: {} with preKeyId: {}", address_for_log(address),
        (*pending)->pre_key_id ? std::to_string(*(*pending)->pre_key_id) : "<none>");
  }
  const auto version = p.version;
  const PublicKey& local = p.local_identity;
  auto message = SignalMessage::create(version, keys.mac_key, p.ratchet_key, p.index,
                                       s.previous_counter(), buffer, local, p.remote_identity);
  // One very large message would otherwise pin its memory to the thread for good. The swap has to
  // wait until create has read the ciphertext from the buffer.
  if (buffer.capacity() > detail::EncryptionBuffer::kOversize) encryption_buffer().replace();
  if (!message) return std::unexpected(message.error());
  // Until the pending pre-key data is cleared, messages are wrapped in a PreKeySignalMessage so
  // that the peer can set up its side from any of them.
  if (!*pending) return CiphertextMessage(std::move(*message));
  return CiphertextMessage(PreKeySignalMessage::create(
      version, s.local_registration_id(), (*pending)->pre_key_id, (*pending)->signed_pre_key_id,
      (*pending)->base_key, local, *message));
}

boost::asio::awaitable<Result<CiphertextMessage>> encrypt_in_checkout(
    crypto::ByteView plaintext, const ProtocolAddress& address, state::SessionRecord& record,
    IdentityKeyStore& identity_store) {
  auto prepared = prepare(address, record);
  if (!prepared) co_return std::unexpected(prepared.error());
  // The check comes before build, so nothing is encrypted to an identity the store does not
  // accept.
  auto trusted = co_await traits::is_trusted_identity(identity_store, address,
                                                     prepared->remote_identity, Direction::Sending);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) {
    session_cipher_log()->warn(
        "Identity key {} is not trusted for remote address {}",
        oriel_core::text::hex_lower(prepared->remote_identity.public_key_bytes()),
        address_for_log(address));
    co_return std::unexpected(SignalProtocolError::untrusted_identity(address));
  }
  auto message = build(plaintext, address, *record.session_state(), *prepared);
  if (!message) co_return std::unexpected(message.error());
  // Saving precedes the chain step: if it fails, the message is dropped and the chain key stays,
  // so the next attempt can use the same index without two messages leaving under one key.
  auto saved = co_await traits::save_identity(identity_store, address, prepared->remote_identity);
  if (!saved) co_return std::unexpected(saved.error());
  if (auto set = record.session_state_mut()->set_sender_chain_key(prepared->next); !set) {
    co_return std::unexpected(structure_error(set.error()));
  }
  // Sender indices are reserved in blocks, and the pending flag is raised only when a block is
  // used up. Index 7 with a reservation of 7 moves it to 7 + kReservationStep; the indices from 8
  // to just below that leave both fields alone. Near the top of the range the sum would wrap to a
  // small number, so it stops at the largest 32-bit value.
  if (prepared->index >= record.reserved_sender_chain_index()) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    record.set_reserved_sender_chain_index(
        prepared->index > kMax - state::kReservationStep ? kMax
                                                          : prepared->index + state::kReservationStep);
    record.set_pre_wire_pending(true);
  }
  co_return std::move(*message);
}

}  // namespace

namespace session_cipher {

boost::asio::awaitable<Result<CiphertextMessage>> message_encrypt(
    crypto::ByteView plaintext, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store) {
  auto checkout = co_await SessionCheckout::load(session_store, remote_address);
  if (!checkout) co_return std::unexpected(checkout.error());
  if (!*checkout) co_return std::unexpected(SignalProtocolError::session_not_found(remote_address));
  // Only the last steps of a successful attempt change the record, so a failure hands it
  // back as it was loaded.
  auto result = co_await encrypt_in_checkout(plaintext, remote_address, (*checkout)->record_mut(),
                                             identity_store);
  // The commit also runs after a failed encryption, since the loan has to be returned. If it
  // fails, its error replaces the result and a finished ciphertext is withheld, because the stored
  // chain key may not have moved past it.
  auto committed = co_await (*checkout)->commit();
  if (!committed) co_return std::unexpected(committed.error());
  co_return result;
}

}  // namespace session_cipher
}  // namespace oriel_signal::protocol
