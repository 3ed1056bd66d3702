/*
 * Turns distribution bytes into a SenderKeyDistributionMessage and wraps protocol errors in the
 * more general SignalError. Decoding tries the regular parser first and, if that fails, a plain
 * protobuf decode whose fields are then checked one by one.
 */
#include "oriel_signal/protocol/sender_key_distribution.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "oriel_proto/codec/signal.hpp"

namespace oriel_signal::protocol {

SignalError SignalError::protocol(SignalProtocolError e) {
  // The text is copied out before the error is moved into the shared cause; the other order would
  // read a moved-from object.
  SignalError out(Kind::Protocol, e.message());
  out.set_cause(std::make_shared<const SignalProtocolError>(std::move(e)));
  return out;
}

std::string SignalError::debug() const {
  // The protocol text is printed bare, while the other kinds put theirs in quotes.
  switch (kind_) {
    case Kind::Protocol:
      return fmt::format("Protocol({})", message());
    case Kind::Unsupported:
      return fmt::format("Unsupported(\"{}\")", message());
    case Kind::InvalidInput:
      return fmt::format("InvalidInput(\"{}\")", message());
    case Kind::Internal:
      return fmt::format("Internal(\"{}\")", message());
  }
  return message();
}

std::expected<SenderKeyDistributionMessage, SignalError> decode_sender_key_distribution(crypto::ByteView bytes) {
  auto primary = SenderKeyDistributionMessage::try_from(bytes);
  if (primary) return std::move(*primary);

  auto fallback = oriel_proto::codec::sender_key_distribution_message_decode(bytes);
  if (!fallback) {
    // Reports both failures, since either parser may be the one the bytes were meant for.
    return std::unexpected(SignalError::invalid_input(fmt::format(
        "sender-key distribution decode failed: primary={}; fallback={}", primary.error().message(),
        fallback.error().message())));
  }
  const auto& m = *fallback;
  const auto bad = [](std::string text) { return std::unexpected(SignalError::invalid_input(std::move(text))); };
  if (!m.signing_key) return bad("sender-key distribution is missing signing_key");
  if (!m.id) return bad("sender-key distribution is missing id");
  if (!m.iteration) return bad("sender-key distribution is missing iteration");
  if (!m.chain_key) return bad("sender-key distribution is missing chain_key");
  // The copy into the fixed 32-byte array below relies on this check; a longer input would write
  // past its end.
  if (m.chain_key->size() != 32) {
    return bad(fmt::format("sender-key distribution chain_key must be 32 bytes, got {}", m.chain_key->size()));
  }
  auto signing_key = PublicKey::from_key_bytes(*m.signing_key);
  if (!signing_key) {
    return bad(fmt::format("sender-key distribution signing_key is invalid: {}", signing_key.error().message()));
  }
  crypto::Key32 chain_key{};
  std::copy(m.chain_key->begin(), m.chain_key->end(), chain_key.begin());
  // The bare protobuf form is given the current message version, because none is read from the
  // fallback fields.
  return SenderKeyDistributionMessage::create(kCiphertextMessageCurrentVersion, *m.id, *m.iteration, chain_key,
                                              *signing_key);
}

}  // namespace oriel_signal::protocol
