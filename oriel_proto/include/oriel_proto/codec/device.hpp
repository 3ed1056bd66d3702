// Entry points of the login payload, device properties, device identity and pairing
// records (payload.proto, device.proto).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "oriel_proto/device.pb.hpp"
#include "oriel_proto/payload.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto {

// The default device properties: one process-wide value built on first use (os label,
// version 0.1.0, platform type 0, no full sync, the default history-sync configuration).
const DeviceProps& DEVICE_PROPS();

}  // namespace oriel_proto

namespace oriel_proto::codec {

// Encoders: the exact size first, one allocation, then the write pass.
std::vector<std::uint8_t> client_payload_to_vec(const ClientPayload& payload);
std::vector<std::uint8_t> device_props_to_vec(const DeviceProps& props);
std::vector<std::uint8_t> adv_signed_device_identity_to_vec(const ADVSignedDeviceIdentity& identity);
std::vector<std::uint8_t> companion_ephemeral_identity_to_vec(const CompanionEphemeralIdentity& identity);
std::vector<std::uint8_t> prologue_payload_to_vec(const ProloguePayload& payload);
std::vector<std::uint8_t> pairing_request_to_vec(const PairingRequest& request);
std::vector<std::uint8_t> encrypted_pairing_request_to_vec(const EncryptedPairingRequest& request);

// Decoders of a whole buffer, depth 100 and the default element budget.
std::expected<ADVSignedDeviceIdentity, wire::DecodeError> adv_signed_device_identity_decode(
    std::span<const std::uint8_t> in);
std::expected<ADVSignedDeviceIdentityHMAC, wire::DecodeError> adv_signed_device_identity_hmac_decode(
    std::span<const std::uint8_t> in);
std::expected<ADVDeviceIdentity, wire::DecodeError> adv_device_identity_decode(std::span<const std::uint8_t> in);
std::expected<ADVSignedKeyIndexList, wire::DecodeError> adv_signed_key_index_list_decode(
    std::span<const std::uint8_t> in);
std::expected<ADVKeyIndexList, wire::DecodeError> adv_key_index_list_decode(std::span<const std::uint8_t> in);
std::expected<ClientPairingProps, wire::DecodeError> client_pairing_props_decode(std::span<const std::uint8_t> in);
std::expected<PrimaryEphemeralIdentity, wire::DecodeError> primary_ephemeral_identity_decode(
    std::span<const std::uint8_t> in);
std::expected<VerifiedNameCertificate, wire::DecodeError> verified_name_certificate_decode(
    std::span<const std::uint8_t> in);
std::expected<VerifiedNameCertificate::Details, wire::DecodeError> verified_name_certificate_details_decode(
    std::span<const std::uint8_t> in);

}  // namespace oriel_proto::codec
