#pragma once

// The key schedule of the 1:1 double ratchet: root keys, chain keys and the per-message
// keys. Pure computation over fixed-size arrays; reentrant on any thread.

#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include "oriel_proto/signal.pb.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/protocol/error.hpp"

namespace oriel_signal::protocol::ratchet::keys {

using StoredMessageKey = oriel_proto::SessionStructure_Chain_MessageKey;

// The keys of one message.
struct MessageKeys {
  crypto::Key32 cipher_key{};
  crypto::Key32 mac_key{};
  crypto::Iv16 iv{};
  std::uint32_t counter = 0;

  // Expands a message-key seed: HKDF (no salt) over the seed, info "WhisperMessageKeys",
  // 80 bytes cut into cipher key, MAC key and IV.
  static MessageKeys derive_keys(const crypto::Key32& seed, std::uint32_t counter);
};

// Where a message's keys come from: a seed and its counter, or a stored skipped key.
class MessageKeyGenerator {
 public:
  struct Seed {
    crypto::Key32 seed{};
    std::uint32_t counter = 0;
  };
  explicit MessageKeyGenerator(Seed seed) : form_(seed) {}
  explicit MessageKeyGenerator(StoredMessageKey stored) : form_(std::move(stored)) {}

  // The keys of either form. A stored key with a missing or malformed part yields zero
  // bytes for that part (so the MAC check fails later instead of an error here).
  MessageKeys generate_keys() const;
  // The stored form: a seed form is expanded and kept with its seed (field 100).
  StoredMessageKey into_pb() const;

 private:
  std::variant<Seed, StoredMessageKey> form_;
};

// A chain key and the index of the message whose keys it yields next.
struct ChainKey {
  crypto::Key32 key{};
  std::uint32_t index = 0;

  // One symmetric step: the current message's key generator and the next chain key. At
  // index u32::MAX fails with InvalidState("step_with_message_keys", ...). This key is
  // not changed.
  std::expected<std::pair<MessageKeyGenerator, ChainKey>, SignalProtocolError>
  step_with_message_keys() const;
};

// A 32-byte root key.
struct RootKey {
  crypto::Key32 key{};

  // One DH-ratchet step: X25519 of our private and their public ratchet key, HKDF with
  // this root key as salt and info "WhisperRatchet"; the new root key and a chain at
  // index 0. A provider failure is KeyAgreementFailed.
  std::expected<std::pair<RootKey, ChainKey>, SignalProtocolError> create_chain(
      const PublicKey& their_ratchet_key, const PrivateKey& our_ratchet_key) const;
};

}  // namespace oriel_signal::protocol::ratchet::keys
