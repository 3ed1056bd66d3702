#pragma once

// The store contracts the Signal layer runs on: sessions (checked out for update and handed
// back), peer identities with the account's own identity, and the kept pre-keys. Every
// operation comes as an immediate `try_` form that may answer that it cannot decide
// without waiting (none), and an async form awaited only then.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/core/address.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/protocol/state/prekey.hpp"
#include "oriel_signal/protocol/state/session.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_signal::protocol {

// What a checkout takes out of the session store: the record (none when the store holds
// no session for the address), the store's token for the checkout and the epoch it was
// taken in. Token 0 means the store tracks no checkout: the record goes back through
// `store_session`.
struct SessionLoan {
  std::optional<state::SessionRecord> record;
  std::uint64_t token = 0;
  std::uint64_t epoch = 0;
};

// The store's answer to a record handed back from a checkout.
struct CheckoutReturn {
  enum class Kind : std::uint8_t {
    Stored,   // taken back at once
    Queued,   // queued until `complete_session_checkout`; `applied` then tells the outcome
    Refused,  // the session changed while it was checked out
  };
  Kind kind = Kind::Stored;
  std::shared_ptr<std::atomic<bool>> applied;
};

// Where session records live, one per peer device. Callers hold the per-address lock
// around a checkout; the store hands a checked-out record to one holder at a time.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Immediate checkout, or none when the store cannot answer without waiting.
  virtual std::optional<Result<SessionLoan>> try_load_session_for_update(const ProtocolAddress&) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<Result<SessionLoan>> load_session_for_update(
      const ProtocolAddress& address) = 0;
  // Ends a checkout without writing anything. Never suspends (runs from destructors).
  virtual void cancel_session_checkout(const ProtocolAddress&, const SessionLoan&) {}
  // Hands a checked-out record back (`loan` carries the token and epoch; its record is
  // unused). The store takes the record by move: the checkout ends with this call, so
  // nothing reads it afterwards. Never suspends.
  virtual Result<CheckoutReturn> try_store_session_from_checkout(const ProtocolAddress&,
                                                                 state::SessionRecord&&,
                                                                 const SessionLoan&,
                                                                 bool /*had_record*/) {
    return CheckoutReturn{};
  }
  // Runs the queued hand-backs; awaited after a Queued answer.
  virtual boost::asio::awaitable<void> complete_session_checkout() { co_return; }
  // Plain write of a record (checkouts with token 0).
  virtual boost::asio::awaitable<Result<void>> store_session(const ProtocolAddress& address,
                                                             const state::SessionRecord& record) = 0;
};

enum class Direction : std::uint8_t { Sending, Receiving };

// The answer of saving a peer identity: new or the same key as stored, or a different
// stored key overwritten.
enum class IdentityChange : std::uint8_t { NewOrUnchanged, ReplacedExisting };

// Peer identities and the account's own identity.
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
  virtual std::optional<Result<IdentityChange>> try_save_identity(const ProtocolAddress&,
                                                                  const PublicKey&) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<Result<IdentityChange>> save_identity(
      const ProtocolAddress& address, const PublicKey& identity) = 0;
  virtual boost::asio::awaitable<Result<KeyPair>> get_identity_key_pair() = 0;
  virtual boost::asio::awaitable<Result<std::uint32_t>> get_local_registration_id() = 0;
};

// The account's one-time pre-keys; an unknown id is the store's error.
class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual boost::asio::awaitable<Result<state::PreKeyRecord>> get_pre_key(state::PreKeyId id) = 0;
};

// The account's signed pre-keys; an unknown id is the store's error.
class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual boost::asio::awaitable<Result<state::SignedPreKeyRecord>> get_signed_pre_key(
      std::uint32_t id) = 0;
};

namespace traits {

// InvalidState("SessionCheckout::commit", "session changed during mutation").
SignalProtocolError checkout_rejected();

// Trust question: the immediate form, then the async one when it cannot decide. The
// store, address and key must outlive the awaitable.
boost::asio::awaitable<Result<bool>> is_trusted_identity(IdentityKeyStore& store,
                                                         const ProtocolAddress& address,
                                                         const PublicKey& identity,
                                                         Direction direction);

// Saves the peer identity: the immediate form, then the async one. Same lifetimes.
boost::asio::awaitable<Result<IdentityChange>> save_identity(IdentityKeyStore& store,
                                                             const ProtocolAddress& address,
                                                             const PublicKey& identity);

}  // namespace traits
}  // namespace oriel_signal::protocol
