// Entry points of the handshake records (handshake.proto).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "oriel_proto/handshake.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto::codec {

// The encoding, allocated once at its exact size.
std::vector<std::uint8_t> handshake_message_to_vec(const HandshakeMessage& message);
std::expected<HandshakeMessage, wire::DecodeError> handshake_message_decode(std::span<const std::uint8_t> in);
std::expected<CertChain, wire::DecodeError> cert_chain_decode(std::span<const std::uint8_t> in);
// Decodes the `details` bytes of a certificate; the caller checks the signature over
// those bytes, never over a re-encoding.
std::expected<CertChain::NoiseCertificate::Details, wire::DecodeError> noise_certificate_details_decode(
    std::span<const std::uint8_t> in);

}  // namespace oriel_proto::codec
