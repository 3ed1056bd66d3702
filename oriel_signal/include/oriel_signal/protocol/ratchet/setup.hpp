#pragma once

// The two X3DH set-ups that build the first state of a 1:1 session: as the initiator from
// the peer's pre-key bundle, and as the responder from a received pre-key message. Pure
// computation, reentrant.

#include <optional>
#include <utility>

#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/protocol/ratchet/keys.hpp"
#include "oriel_signal/protocol/state/session.hpp"

namespace oriel_signal::protocol::ratchet {

struct AliceSignalProtocolParameters {
  PublicKey their_identity_key;
  PublicKey their_signed_pre_key;
  PublicKey their_ratchet_key;
  KeyPair our_identity_key_pair;
  KeyPair our_base_key_pair;
  std::optional<PublicKey> their_one_time_pre_key;
};

struct BobSignalProtocolParameters {
  std::optional<KeyPair> our_one_time_pre_key_pair;
  KeyPair our_identity_key_pair;
  KeyPair our_signed_pre_key_pair;
  KeyPair our_ratchet_key_pair;
  PublicKey their_identity_key;
  PublicKey their_base_key;
};

// HKDF (no salt, info "WhisperText") of the X3DH secret input: root key and chain key.
std::pair<keys::RootKey, keys::ChainKey> derive_keys(crypto::ByteView secret_input);

// The initiator's first state; the sending ratchet key is drawn from `rng` first.
std::expected<state::SessionState, SignalProtocolError> initialize_alice_session(
    const AliceSignalProtocolParameters& parameters, RandomSource& rng);
// The responder's first state: a sending chain and no receiving chain.
std::expected<state::SessionState, SignalProtocolError> initialize_bob_session(
    const BobSignalProtocolParameters& parameters);

}  // namespace oriel_signal::protocol::ratchet
