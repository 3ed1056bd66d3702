#pragma once

// Opening a session as the initiator from a peer device's pre-key bundle: the bundle's
// identity must be trusted and its signed pre-key signature valid before anything is
// taken out of the store; the new state becomes the record's current one.

#include <boost/asio/awaitable.hpp>

#include "oriel_signal/protocol/state/bundle.hpp"
#include "oriel_signal/protocol/traits.hpp"

namespace oriel_signal::protocol::session {

// The whole set-up with its checkout, committed on success (and on a failure when a record
// was stored, which then goes back unchanged), discarded on a failure without one. The
// stores, bundle, address and `rng` must outlive the awaitable.
boost::asio::awaitable<Result<IdentityChange>> process_prekey_bundle(
    const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, const state::PreKeyBundle& bundle, RandomSource& rng);

// The set-up on a checked-out record: the record changes only in the last step.
boost::asio::awaitable<Result<IdentityChange>> process_prekey_bundle_inner(
    const ProtocolAddress& remote_address, state::SessionRecord& record,
    IdentityKeyStore& identity_store, const state::PreKeyBundle& bundle, RandomSource& rng);

}  // namespace oriel_signal::protocol::session
