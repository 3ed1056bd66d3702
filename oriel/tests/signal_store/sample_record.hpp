#pragma once

// A session record with one current state, as an initiator sets it up (tests and
// benchmarks of the Signal store).

#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/ratchet/setup.hpp"
#include "oriel_signal/protocol/state/session.hpp"

namespace oriel::signal_store::testing {

inline oriel_signal::protocol::state::SessionRecord sample_record() {
  oriel_signal::crypto::OsRandom random;
  auto theirs = oriel_signal::KeyPair::generate(random);
  oriel_signal::protocol::ratchet::AliceSignalProtocolParameters p{
      theirs.public_key, theirs.public_key, theirs.public_key, oriel_signal::KeyPair::generate(random),
      oriel_signal::KeyPair::generate(random), std::nullopt};
  auto record = oriel_signal::protocol::state::SessionRecord::new_fresh();
  record.promote_fresh_state(std::move(*oriel_signal::protocol::ratchet::initialize_alice_session(p, random)));
  return record;
}

}  // namespace oriel::signal_store::testing
