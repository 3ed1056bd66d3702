#pragma once

// A peer device's pre-key bundle as fetched from the server: what an initiator needs to
// open a session with that device.

#include <cstdint>
#include <optional>

#include "oriel_signal/core/address.hpp"
#include "oriel_signal/core/curve.hpp"
#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/protocol/state/prekey.hpp"

namespace oriel_signal::protocol::state {

struct PreKeyBundle {
  std::uint32_t registration_id = 0;
  DeviceId device_id{};
  std::optional<PreKeyId> pre_key_id;
  std::optional<PublicKey> pre_key_public;
  std::uint32_t signed_pre_key_id = 0;
  PublicKey signed_pre_key_public{crypto::Key32{}};
  // XEd25519 by the identity key over the serialised signed pre-key; 64 bytes when valid.
  crypto::Bytes signed_pre_key_signature;
  PublicKey identity_key{crypto::Key32{}};
};

}  // namespace oriel_signal::protocol::state
