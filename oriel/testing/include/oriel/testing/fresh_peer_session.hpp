#pragma once
// Opens a Signal session with a new peer device: the pre-key bundle of a freshly made
// identity and signed pre-key (no one-time pre-key), processed into the given stores, so
// the next message to `address` is a pre-key message.

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/crypto/primitives.hpp"
#include "oriel_signal/protocol/session.hpp"

namespace oriel::testing {

template <class Sessions, class Identities>
boost::asio::awaitable<bool> open_fresh_peer_session(oriel_signal::ProtocolAddress address, Sessions& sessions,
                                                     Identities& identities) {
  oriel_signal::crypto::OsRandom r;
  const auto identity = oriel_signal::KeyPair::generate(r);
  const auto signed_pair = oriel_signal::KeyPair::generate(r);
  const auto serialized = signed_pair.public_key.serialize();
  const auto signature = identity.private_key.calculate_signature(serialized, r);
  oriel_signal::protocol::state::PreKeyBundle bundle;
  bundle.registration_id = 7;
  bundle.device_id = oriel_signal::DeviceId{1};
  bundle.signed_pre_key_id = 1;
  bundle.signed_pre_key_public = signed_pair.public_key;
  bundle.signed_pre_key_signature.assign(signature.begin(), signature.end());
  bundle.identity_key = identity.public_key;
  auto opened = co_await oriel_signal::protocol::session::process_prekey_bundle(address, sessions, identities, bundle, r);
  co_return opened.has_value();
}

}  // namespace oriel::testing
