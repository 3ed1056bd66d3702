#pragma once

// Reading a received sender-key distribution message, with a second reader for bodies the
// wire parser refuses (a bare protobuf without the version byte), and the error of the
// client's Signal feature operations.

#include <cstdint>
#include <expected>
#include <string>

#include "oriel_core/error.hpp"
#include "oriel_signal/crypto/bytes.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/wire.hpp"

namespace oriel_signal::protocol {

// Displays as its value's text; `debug()` is the variant name with the value in
// parentheses. Protocol keeps the SignalProtocolError as its cause.
class SignalError final : public oriel_core::Error {
 public:
  enum class Kind : std::uint8_t { Protocol, Unsupported, InvalidInput, Internal };

  static SignalError protocol(SignalProtocolError e);
  static SignalError unsupported(std::string text) { return SignalError(Kind::Unsupported, std::move(text)); }
  static SignalError invalid_input(std::string text) { return SignalError(Kind::InvalidInput, std::move(text)); }
  static SignalError internal(std::string text) { return SignalError(Kind::Internal, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  std::string debug() const;

 private:
  SignalError(Kind kind, std::string text) : oriel_core::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// The distribution message in `bytes`: as the wire parser reads it, else from the bare
// protobuf fields (id, iteration, 32-byte chain key, 32-byte signing key) as a version 3
// message. Every problem is an InvalidInput error naming it; nothing is logged. Pure.
std::expected<SenderKeyDistributionMessage, SignalError> decode_sender_key_distribution(crypto::ByteView bytes);

}  // namespace oriel_signal::protocol
