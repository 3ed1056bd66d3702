#pragma once

// Test-only seams of the handshake. Production code never calls these; the test responder
// and the handshake tests do, so fixed transcripts replay byte for byte.

#include <optional>

#include "oriel_noise/bytes.hpp"
#include "oriel_signal/core/curve.hpp"

namespace oriel_noise::test_seams {

// The next handshake state created on this thread takes `pair` as its ephemeral key pair
// instead of a fresh random one (queued: several calls serve several states in order).
void push_ephemeral_for_testing(oriel_signal::KeyPair pair);
void clear_ephemerals_for_testing();

// Replaces the root key that signs intermediate certificates, process-wide; none restores
// the built-in one.
void set_root_key_for_testing(std::optional<Key32> key);

}  // namespace oriel_noise::test_seams
