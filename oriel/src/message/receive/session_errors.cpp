/*
 * Maps a Signal protocol error kind to a class and two flags in one stateless switch.
 */
#include "message/session_errors.hpp"

namespace oriel::message {

SessionErrorRule classify_session_error(oriel_signal::SignalProtocolError::Kind kind) noexcept {
  using K = oriel_signal::SignalProtocolError::Kind;
  using C = SessionErrorClass;
  switch (kind) {
    case K::DuplicatedMessage: return {C::Duplicate, false, false};
    case K::UntrustedIdentity: return {C::UntrustedIdentity, false, false};
    case K::SessionNotFound: return {C::NoSession, true, true};
    case K::InvalidPreKeyId: return {C::UnknownPreKey, true, true};
    // The one row whose two flags differ.
    case K::InvalidSignedPreKeyId: return {C::UnknownSignedPreKey, false, true};
    case K::BadMac: return {C::BadMac, true, true};
    case K::InvalidMessage: return {C::InvalidMessage, true, true};
    // A kind without a row of its own takes this result, so a newly added kind is Other until it
    // gets a row.
    default: return {C::Other, false, false};
  }
}

}  // namespace oriel::message
