#pragma once

// Sender-key chains of group messaging: the chain and message keys, one chain's state, the
// per-group, per-sender record of up to five chains with its stored bytes and iteration
// reservation, and the name a record is stored under.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_proto/signal.pb.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/local_field.hpp"

namespace oriel_signal::protocol {

template <class T>
using ProtocolResult = std::expected<T, SignalProtocolError>;

inline constexpr std::uint32_t kMaxSenderKeyStates = 5;
inline constexpr std::uint32_t kMaxFastForwardIterations = 2000;

// The key of one group message.
struct SenderMessageKey {
  crypto::Key32 cipher_key{};
  crypto::Key32 seed{};
  crypto::Iv16 iv{};
  std::uint32_t iteration = 0;

  // HKDF (no salt) over the seed, info "WhisperGroup", 48 bytes: IV then cipher key.
  static SenderMessageKey create(std::uint32_t iteration, const crypto::Key32& seed);
};

struct SenderChainKey {
  crypto::Key32 key{};
  std::uint32_t iteration = 0;

  // The message key at this iteration and the next chain key; InvalidState at u32::MAX.
  ProtocolResult<std::pair<SenderMessageKey, SenderChainKey>> step_with_message_key() const;
};

// A skipped key kept for a message that has not arrived yet.
struct StoredMessageKey {
  crypto::Key32 seed{};
  std::uint32_t iteration = 0;
};

// The error of the state's key accessors: one static text.
struct InvalidSenderKeySessionError {
  std::string_view text;
  std::string_view message() const { return text; }
};

// One sender chain. Clones share the skipped-key list (copied before a change) and the
// prepared verifier.
class SenderKeyState {
 public:
  // The chain key must be 32 bytes, else InvalidProtobufEncoding. Both key caches are
  // filled at once.
  static ProtocolResult<SenderKeyState> create(std::uint32_t chain_id, std::uint32_t iteration,
                                               crypto::ByteView chain_key,
                                               const PublicKey& signing_public_key,
                                               const std::optional<PrivateKey>& signing_private_key);
  // Keeps chain id and signing key as stored; malformed keys as described in the loader.
  static SenderKeyState from_protobuf(const oriel_proto::SenderKeyStateStructure& pb);

  std::optional<std::uint32_t> chain_id() const { return chain_id_; }
  std::uint32_t chain_id_or_zero() const { return chain_id_.value_or(0); }
  const std::optional<SenderChainKey>& sender_chain_key() const { return chain_key_; }
  void set_sender_chain_key(const SenderChainKey& key) { chain_key_ = key; }
  const std::vector<StoredMessageKey>& message_keys() const { return *message_keys_; }
  // Public signing bytes as stored (33-byte form), none when absent.
  const std::optional<crypto::Bytes>& signing_public_bytes() const { return signing_public_; }

  std::expected<PrivateKey, InvalidSenderKeySessionError> signing_key_private() const;
  std::expected<PreparedVerifyingKey, InvalidSenderKeySessionError> signing_key_verifier() const;

  // Moves the chain to `target_iteration` without storing skipped keys; InvalidState when
  // more than 2000 ahead.
  ProtocolResult<void> fast_forward_sender_chain(std::uint32_t target_iteration);
  // Takes the stored key of that iteration out of the list.
  std::optional<SenderMessageKey> remove_sender_message_key(std::uint32_t iteration);
  // Appends a skipped key (unsharing the list first); a list that held 2050 or more keys
  // keeps its newest 2000.
  void add_sender_message_key(const StoredMessageKey& key);

  oriel_proto::SenderKeyStateStructure to_protobuf() const;

 private:
  struct PrivateCell {
    std::once_flag once;
    std::optional<PrivateKey> value;
  };
  struct VerifierCell {
    std::once_flag once;
    std::optional<PreparedVerifyingKey> value;
  };
  std::vector<StoredMessageKey>& message_keys_mut();

  std::optional<std::uint32_t> chain_id_;
  bool has_signing_key_ = false;
  std::optional<crypto::Bytes> signing_public_;
  std::optional<crypto::Bytes> signing_private_;
  std::optional<SenderChainKey> chain_key_;
  std::shared_ptr<std::vector<StoredMessageKey>> message_keys_ =
      std::make_shared<std::vector<StoredMessageKey>>();
  std::shared_ptr<PrivateCell> private_cell_ = std::make_shared<PrivateCell>();
  std::shared_ptr<VerifierCell> verifier_cell_ = std::make_shared<VerifierCell>();
};

// All chains of one sender in one group, newest first, at most five.
class SenderKeyRecord {
 public:
  static SenderKeyRecord new_empty() { return SenderKeyRecord(); }

  ProtocolResult<void> add_sender_key_state(std::uint8_t message_version, std::uint32_t chain_id,
                                            std::uint32_t iteration, crypto::ByteView chain_key,
                                            const PublicKey& signing_public_key,
                                            const std::optional<PrivateKey>& signing_private_key);
  std::expected<SenderKeyState*, InvalidSenderKeySessionError> sender_key_state_mut();
  SenderKeyState* sender_key_state_for_chain_id(std::uint32_t chain_id);
  std::vector<std::uint32_t> chain_ids_for_logging() const;
  // Removes every state with that chain id; returns how many were removed.
  std::size_t remove_states_with_chain_id(std::uint32_t chain_id);

  const std::deque<SenderKeyState>& states() const { return states_; }
  bool pre_wire_pending() const { return pre_wire_pending_; }
  void set_pre_wire_pending(bool pending) { pre_wire_pending_ = pending; }
  std::uint32_t reserved_iteration() const { return reserved_iteration_; }
  // Raises the reservation past `used_iteration` when it has reached it.
  void reserve_after(std::uint32_t used_iteration);

  crypto::Bytes serialize_for_store(
      const std::optional<local_field::StoreIncarnation>& store_incarnation) const;
  static ProtocolResult<SenderKeyRecord> deserialize_for_store(
      crypto::ByteView bytes,
      const std::optional<local_field::StoreIncarnation>& expected_store_incarnation);

 private:
  std::deque<SenderKeyState> states_;
  bool pre_wire_pending_ = false;
  std::uint32_t reserved_iteration_ = 0;
};

// "<group id>:<sender id>" with the position of the separating colon kept, so ids that
// contain colons split back into the same parts.
class SenderKeyName {
 public:
  static SenderKeyName from_parts(std::string_view group_id, std::string_view sender_id);
  std::string_view group_id() const { return std::string_view(text_).substr(0, colon_); }
  std::string_view sender_id() const { return std::string_view(text_).substr(colon_ + 1); }
  const std::string& as_str() const { return text_; }
  friend bool operator==(const SenderKeyName&, const SenderKeyName&) = default;

 private:
  std::string text_;
  std::size_t colon_ = 0;
};

}  // namespace oriel_signal::protocol
