#pragma once

// How the session pass answers a failed pkmsg/msg decryption, by the Signal error's kind:
// which errors first retry under the sender's migrated (LID) address, which are answered
// with a retry request, and which end in a nack.

#include <cstdint>

#include "oriel_signal/protocol/error.hpp"

namespace oriel::message {

enum class SessionErrorClass : std::uint8_t {
  Duplicate,           // already processed: acknowledged again, never reported
  UntrustedIdentity,   // the sender's identity changed
  NoSession,           // retry request
  UnknownPreKey,       // retry request with fresh pre-keys
  UnknownSignedPreKey, // retry request with fresh pre-keys
  BadMac,              // retry request
  InvalidMessage,      // retry request
  Other,               // undecryptable event and nack
};

struct SessionErrorRule {
  SessionErrorClass cls = SessionErrorClass::Other;
  bool migration_retry_first = false;  // try once more under the migrated address first
  bool answered_by_retry = false;      // a retry request asks the sender to resend
};

SessionErrorRule classify_session_error(oriel_signal::SignalProtocolError::Kind kind) noexcept;

}  // namespace oriel::message
