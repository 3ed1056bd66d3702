#pragma once

// 1:1 session encryption and decryption over the store contracts: encrypting for one
// peer device, the transactional decryption of one message with a session record, and the
// decryption entry points that check the record out, set up a responder session from a
// pre-key message, check and save the peer identity and commit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/session_checkout.hpp"
#include "oriel_signal/protocol/state/prekey.hpp"
#include "oriel_signal/protocol/state/session.hpp"
#include "oriel_signal/protocol/traits.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_signal::protocol {
namespace session_cipher {

// Encrypts for `remote_address`: a PreKeySignalMessage while the session's opening message
// is unanswered, else a SignalMessage. Only a successful call advances the sending chain.
// The stores and the address must outlive the returned awaitable; callers serialise calls
// per address.
boost::asio::awaitable<Result<CiphertextMessage>> message_encrypt(
    crypto::ByteView plaintext, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store);

// The multi-line diagnostic of a message that no state could decrypt: the message line,
// then each candidate (current = 0, archived from 1) with its error, if any, and its
// receiving chains. Public keys, counters and indices only.
std::string create_decryption_failure_log(const ProtocolAddress& remote_address,
                                          const std::vector<SignalProtocolError>& errors,
                                          const state::SessionRecord& record,
                                          const SignalMessage& message);

// A received message owned by the decryption, which may consume its ciphertext: once a
// decryption has started on it (after its MAC was checked) it serves no further attempt.
class OwnedCiphertext {
 public:
  explicit OwnedCiphertext(CiphertextMessage message) : message_(std::move(message)) {}
  const CiphertextMessage& message() const { return message_; }
  bool consumed() const { return consumed_; }
  void mark_consumed() { consumed_ = true; }

 private:
  CiphertextMessage message_;
  bool consumed_ = false;
};

// What is decrypted: a borrowed parsed message, or an owned envelope. The referent must
// outlive every use of the input.
class DecryptInput {
 public:
  static DecryptInput borrowed(const SignalMessage& message) { return DecryptInput(&message, nullptr, nullptr); }
  static DecryptInput borrowed(const PreKeySignalMessage& message) {
    return DecryptInput(nullptr, &message, nullptr);
  }
  static DecryptInput owned(OwnedCiphertext& envelope) { return DecryptInput(nullptr, nullptr, &envelope); }

  // The whisper message of the normal path; an owned envelope of another kind is an
  // invariant breach.
  const SignalMessage& signal_message() const;
  // The pre-key message of the pre-key path; same rule.
  const PreKeySignalMessage& pre_key_message() const;
  // The message a state decrypts: the whisper message, or the one inside a pre-key message.
  const SignalMessage& message_to_decrypt() const;
  OwnedCiphertext* envelope() const { return owned_; }

 private:
  DecryptInput(const SignalMessage* s, const PreKeySignalMessage* p, OwnedCiphertext* o)
      : signal_(s), pre_key_(p), owned_(o) {}
  const SignalMessage* signal_;
  const PreKeySignalMessage* pre_key_;
  OwnedCiphertext* owned_;
};

// "current" or "previous": which kind of state an attempt uses.
enum class CurrentOrPrevious : std::uint8_t { Current, Previous };

// The outcome of a successful decryption with a record: the plaintext, and the record's
// change that `commit` makes permanent. Dropped without commit it puts the record back
// exactly as it was. The record must outlive it and stay untouched until it ends.
class RecordDecrypt {
 public:
  RecordDecrypt(RecordDecrypt&& other) noexcept;
  RecordDecrypt& operator=(RecordDecrypt&&) = delete;
  RecordDecrypt(const RecordDecrypt&) = delete;
  ~RecordDecrypt();

  // The state that decrypted the message.
  const state::SessionState& state() const;
  // Whether an archived state decrypted it.
  bool used_previous_state() const { return kind_ == Kind::Previous; }
  bool ratchet_stepped() const { return ratchet_stepped_; }
  // Makes the decryption permanent and gives the plaintext. Ends the transaction.
  crypto::Bytes commit();

 private:
  friend struct RecordDecryptAccess;
  enum class Kind : std::uint8_t { Deferred, Current, Previous, Finished };
  RecordDecrypt(state::SessionRecord& record, Kind kind, crypto::Bytes plaintext)
      : record_(&record), kind_(kind), plaintext_(std::move(plaintext)) {}
  void rollback();

  state::SessionRecord* record_;
  Kind kind_;
  crypto::Bytes plaintext_;
  bool ratchet_stepped_ = false;
  std::optional<ratchet::keys::ChainKey> deferred_chain_key_;
  std::optional<PublicKey> deferred_sender_;
  std::optional<state::DecryptSnapshot> snapshot_;
  std::optional<state::SessionState> held_;  // Previous: the archived state, out of the archive
  std::size_t index_ = 0;                     // Previous: its archive position
};

// Tries the record's current state, then each archived one. `message_type` is Whisper or
// PreKey. On failure the record is as before.
Result<RecordDecrypt> decrypt_message_with_record(const ProtocolAddress& remote_address,
                                                  state::SessionRecord& record,
                                                  DecryptInput input,
                                                  CiphertextMessageType message_type,
                                                  RandomSource& rng);

// Removes and returns the first KeyAgreementFailed of `errors`.
std::optional<SignalProtocolError> take_key_agreement_failure(
    std::vector<SignalProtocolError>& errors);

// Decrypts a whisper message from `remote_address`: the record is checked out, the peer
// identity of the state that decrypted it is checked for receiving (archived states
// alike) and saved, and the record is handed back, changed only when all of that
// succeeded. The stores, the input's referent, the address and `rng` must outlive the
// returned awaitable.
boost::asio::awaitable<Result<crypto::Bytes>> message_decrypt_signal_input(
    DecryptInput input, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, RandomSource& rng);

// The plaintext of a pre-key message and the one-time pre-key it consumed (none when it
// named none or an existing session with its base key was reused).
struct PreKeyDecrypt {
  crypto::Bytes plaintext;
  std::optional<state::PreKeyId> pre_key_id;
  // The message's identity replaced another one stored for the address.
  bool identity_changed = false;
};

// Decrypts a pre-key message: sets up the responder session it announces (or reuses the
// state with its base key), decrypts the inner message, saves the peer identity and
// commits; any failure leaves the store as it was (the record as loaded, or none).
// Lifetimes as above.
boost::asio::awaitable<Result<PreKeyDecrypt>> message_decrypt_prekey_input(
    DecryptInput input, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng);

// By message kind: a whisper message or a pre-key message (the pre-key id is then the
// consumed one); other kinds are InvalidArgument. Lifetimes as above; `message` too.
boost::asio::awaitable<Result<PreKeyDecrypt>> message_decrypt(
    const CiphertextMessage& message, const ProtocolAddress& remote_address,
    SessionStore& session_store, IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng);
// The same with an owned envelope, which the call keeps; a consumed one is refused.
boost::asio::awaitable<Result<PreKeyDecrypt>> message_decrypt_owned(
    OwnedCiphertext envelope, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store,
    SignedPreKeyStore& signed_pre_key_store, RandomSource& rng);

}  // namespace session_cipher
}  // namespace oriel_signal::protocol
