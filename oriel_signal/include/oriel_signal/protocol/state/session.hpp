#pragma once

// One 1:1 session state (its working form is its stored protobuf value) and the record
// of one peer device: the current state, up to 40 archived ones and the sending-chain
// reservation, with the record's stored bytes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "oriel_proto/signal.pb.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/local_field.hpp"
#include "oriel_signal/protocol/ratchet/keys.hpp"

namespace oriel_signal::protocol::state {

template <class T>
using SessionResult = std::expected<T, InvalidSessionError>;

inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::size_t kArchivedSessionsMax = 40;
inline constexpr std::uint32_t kMaxSenderFastForward = 2000;
inline constexpr std::uint32_t kReservationStep = 64;

// What one decryption attempt may change, copied before the attempt.
struct DecryptSnapshot {
  std::vector<oriel_proto::SessionStructure::Chain> receiver_chains;
  std::optional<crypto::Bytes> root_key;
  std::optional<std::uint32_t> previous_counter;
  std::optional<oriel_proto::SessionStructure::Chain> sender_chain;
};

class SessionState {
 public:
  explicit SessionState(oriel_proto::SessionStructure pb) : pb_(std::move(pb)) {}
  static SessionState create(std::uint8_t version, const PublicKey& local_identity,
                             const PublicKey& remote_identity, const crypto::Key32& root_key,
                             const PublicKey& alice_base_key);

  const oriel_proto::SessionStructure& structure() const { return pb_; }
  oriel_proto::SessionStructure into_structure() && { return std::move(pb_); }
  // The stored version when present and non-zero, else 2.
  std::uint32_t session_version() const;
  SessionResult<PublicKey> local_identity_key() const;
  SessionResult<std::optional<PublicKey>> remote_identity_key() const;
  // Whether both identities hold the same key (false without a remote identity).
  SessionResult<bool> session_with_self() const;
  SessionResult<PublicKey> sender_ratchet_key() const;
  SessionResult<ratchet::keys::ChainKey> get_sender_chain_key() const;
  void set_sender_chain(const KeyPair& sender, const ratchet::keys::ChainKey& next);
  SessionResult<void> set_sender_chain_key(const ratchet::keys::ChainKey& next);
  // Appends a receiving chain and keeps the newest five.
  void add_receiver_chain(const PublicKey& sender, const ratchet::keys::ChainKey& chain_key);
  void set_unacknowledged_pre_key_message(std::optional<std::uint32_t> pre_key_id,
                                          std::uint32_t signed_pre_key_id,
                                          const PublicKey& base_key);
  void clear_unacknowledged_pre_key_message() { pb_.pending_pre_key.reset(); }
  struct PendingPreKeyItems {
    std::optional<std::uint32_t> pre_key_id;
    std::uint32_t signed_pre_key_id = 0;
    PublicKey base_key;
  };
  SessionResult<std::optional<PendingPreKeyItems>> unacknowledged_pre_key_message_items() const;
  std::uint32_t local_registration_id() const { return pb_.local_registration_id.value_or(0); }
  void set_local_registration_id(std::uint32_t id) { pb_.local_registration_id = id; }
  void set_remote_registration_id(std::uint32_t id) { pb_.remote_registration_id = id; }
  std::uint32_t previous_counter() const { return pb_.previous_counter.value_or(0); }

  // A receiving chain found by its ratchet key: open (with its chain key) or closed.
  struct ReceiverChain {
    bool closed = false;
    ratchet::keys::ChainKey chain_key;
  };
  SessionResult<std::optional<ReceiverChain>> receiver_chain_state(const PublicKey& sender) const;
  SessionResult<void> set_receiver_chain_key(const PublicKey& sender,
                                             const ratchet::keys::ChainKey& chain_key);
  // Takes the skipped keys of `counter` out of the chain's list.
  SessionResult<std::optional<ratchet::keys::StoredMessageKey>> get_message_keys(
      const PublicKey& sender, std::uint32_t counter);
  // Keeps a skipped key; more than 2050 stored are first cut to the 2000 highest indices.
  SessionResult<void> set_message_keys(const PublicKey& sender,
                                       const ratchet::keys::MessageKeyGenerator& keys);
  void set_root_key(const crypto::Key32& root_key) {
    pb_.root_key = crypto::Bytes(root_key.begin(), root_key.end());
  }
  void set_previous_counter(std::uint32_t counter) { pb_.previous_counter = counter; }

  // Receiving chains, root key, previous counter and sending chain, copied.
  DecryptSnapshot decrypt_snapshot() const {
    return DecryptSnapshot{pb_.receiver_chains, pb_.root_key, pb_.previous_counter,
                           pb_.sender_chain};
  }
  // Puts the four parts back, dropping what the state held in their place.
  void restore_decrypt_snapshot(DecryptSnapshot snapshot) {
    pb_.receiver_chains = std::move(snapshot.receiver_chains);
    pb_.root_key = std::move(snapshot.root_key);
    pb_.previous_counter = snapshot.previous_counter;
    pb_.sender_chain = std::move(snapshot.sender_chain);
  }

  // Moves the sending chain to `target` without deriving message keys; more than 2000
  // ahead is InvalidSessionStructure. A missing or unusable chain is left alone.
  std::expected<void, SignalProtocolError> fast_forward_sender_chain(std::uint32_t target);
  // The same; on failure the sending chain is logged and dropped. Never fails.
  void fast_forward_sender_chain_or_drop(std::uint32_t target);

 private:
  oriel_proto::SessionStructure pb_;
};

class SessionRecord {
 public:
  static SessionRecord new_fresh() { return SessionRecord(); }

  const std::optional<SessionState>& session_state() const { return current_; }
  std::optional<SessionState>& session_state_mut() { return current_; }
  std::size_t previous_session_count() const { return previous_->size(); }
  const std::vector<oriel_proto::SessionStructure>& previous_sessions() const { return *previous_; }
  std::uint32_t reserved_sender_chain_index() const { return reserved_; }
  void set_reserved_sender_chain_index(std::uint32_t index) { reserved_ = index; }
  bool pre_wire_pending() const { return pre_wire_pending_; }
  void set_pre_wire_pending(bool pending) { pre_wire_pending_ = pending; }

  void set_session_state(SessionState state) { current_ = std::move(state); }
  // Archives the current state (newest first, at most 40, without its pending pre-key).
  bool archive_current_state_inner();
  void promote_state(SessionState state);
  void promote_fresh_state(SessionState state);
  bool promote_matching_session(std::uint32_t version, crypto::ByteView alice_base_key);
  std::optional<SessionState> take_previous_session(std::size_t index);
  void restore_previous_session(std::size_t index, SessionState state);
  std::expected<crypto::Bytes, SignalProtocolError> alice_base_key() const;
  std::expected<std::uint32_t, SignalProtocolError> remote_registration_id() const;

  void serialize_into_for_store(
      crypto::Bytes& out, const std::optional<local_field::StoreIncarnation>& incarnation) const;
  static std::expected<SessionRecord, SignalProtocolError> deserialize_for_store(
      crypto::ByteView bytes, const std::optional<local_field::StoreIncarnation>& incarnation);

 private:
  std::vector<oriel_proto::SessionStructure>& previous_mut();

  std::optional<SessionState> current_;
  std::shared_ptr<std::vector<oriel_proto::SessionStructure>> previous_ =
      std::make_shared<std::vector<oriel_proto::SessionStructure>>();
  std::uint32_t reserved_ = 0;
  bool pre_wire_pending_ = false;
};

}  // namespace oriel_signal::protocol::state
