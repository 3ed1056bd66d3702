#pragma once

// Encryption of one plaintext for one peer device over its established 1:1 session, and
// the store contracts it runs on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/state/session.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_signal::protocol {

// Where session records live, one per peer device.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual boost::asio::awaitable<Result<std::optional<state::SessionRecord>>> load_session(
      const ProtocolAddress& address) = 0;
  virtual boost::asio::awaitable<Result<void>> store_session(const ProtocolAddress& address,
                                                             const state::SessionRecord& record) = 0;
};

// A record taken out of the session store for one change; `commit` hands it back.
class SessionCheckout {
 public:
  // None when no record is stored for the address. `store` must outlive the checkout.
  static boost::asio::awaitable<Result<std::optional<SessionCheckout>>> load(
      SessionStore& store, const ProtocolAddress& address);
  state::SessionRecord& record_mut() { return record_; }
  boost::asio::awaitable<Result<void>> commit();

 private:
  SessionCheckout(SessionStore& store, ProtocolAddress address, state::SessionRecord record)
      : store_(&store), address_(std::move(address)), record_(std::move(record)) {}
  SessionStore* store_;
  ProtocolAddress address_;
  state::SessionRecord record_;
};

enum class Direction : std::uint8_t { Sending, Receiving };

// Peer identities. The try_ forms answer at once or say they cannot (none); only then is
// the async form awaited.
class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual std::optional<Result<bool>> try_is_trusted_identity(const ProtocolAddress&,
                                                              const PublicKey&, Direction) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<Result<bool>> is_trusted_identity(const ProtocolAddress& address,
                                                                   const PublicKey& identity,
                                                                   Direction direction) = 0;
  virtual std::optional<Result<void>> try_save_identity(const ProtocolAddress&, const PublicKey&) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<Result<void>> save_identity(const ProtocolAddress& address,
                                                             const PublicKey& identity) = 0;
};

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

// Decrypts `message` with the record's current state, then each archived state. On
// success the record holds the advanced state (an archived one becomes current) and
// `ratchet_stepped` says whether a DH step happened; on failure the record is unchanged.
struct RecordDecryptResult {
  crypto::Bytes plaintext;
  bool ratchet_stepped = false;
  bool used_archived_state = false;
};
Result<RecordDecryptResult> decrypt_message_with_record(const ProtocolAddress& remote_address,
                                                        state::SessionRecord& record,
                                                        const SignalMessage& message,
                                                        CiphertextMessageType message_type,
                                                        RandomSource& rng);

// Decrypts a whisper message from `remote_address`: the record is checked out, the peer
// identity of the state that decrypted it is checked for receiving (archived states
// alike) and saved, and the record is committed only after all of that succeeded. The
// stores, the message, the address and `rng` must outlive the returned awaitable.
boost::asio::awaitable<Result<crypto::Bytes>> message_decrypt_signal(
    const SignalMessage& message, const ProtocolAddress& remote_address,
    SessionStore& session_store, IdentityKeyStore& identity_store, RandomSource& rng);

}  // namespace session_cipher
}  // namespace oriel_signal::protocol
