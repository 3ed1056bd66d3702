#include <algorithm>

#include "oriel_proto/codec/device.hpp"
#include "oriel_proto/codec/handshake.hpp"
#include "oriel_proto/codec/signal.hpp"
#include "oriel_proto/runtime.hpp"

namespace oriel_proto {

const DeviceProps& DEVICE_PROPS() {
  static const DeviceProps props = [] {
    DeviceProps p;
    p.os = "mrlo";
    auto& v = p.version.emplace();
    v.primary = 0;
    v.secondary = 1;
    v.tertiary = 0;
    p.platform_type = 0;
    p.require_full_sync = false;
    auto& h = p.history_sync_config.emplace();
    for (auto* flag : {&h.field_4, &h.field_6, &h.field_7, &h.field_8, &h.field_9, &h.field_10, &h.field_11,
                       &h.field_12, &h.field_14, &h.field_15, &h.field_21, &h.field_22}) {
      *flag = true;
    }
    return p;
  }();
  return props;
}

}  // namespace oriel_proto

namespace oriel_proto::codec {

std::vector<std::uint8_t> handshake_message_to_vec(const HandshakeMessage& m) { return encode(m); }
std::expected<HandshakeMessage, wire::DecodeError> handshake_message_decode(std::span<const std::uint8_t> in) {
  return decode<HandshakeMessage>(in);
}
std::expected<CertChain, wire::DecodeError> cert_chain_decode(std::span<const std::uint8_t> in) {
  return decode<CertChain>(in);
}
std::expected<CertChain::NoiseCertificate::Details, wire::DecodeError> noise_certificate_details_decode(
    std::span<const std::uint8_t> in) {
  return decode<CertChain::NoiseCertificate::Details>(in);
}

std::vector<std::uint8_t> client_payload_to_vec(const ClientPayload& m) { return encode(m); }
std::vector<std::uint8_t> device_props_to_vec(const DeviceProps& m) { return encode(m); }
std::vector<std::uint8_t> adv_signed_device_identity_to_vec(const ADVSignedDeviceIdentity& m) { return encode(m); }
std::vector<std::uint8_t> companion_ephemeral_identity_to_vec(const CompanionEphemeralIdentity& m) {
  return encode(m);
}
std::vector<std::uint8_t> prologue_payload_to_vec(const ProloguePayload& m) { return encode(m); }
std::vector<std::uint8_t> pairing_request_to_vec(const PairingRequest& m) { return encode(m); }
std::vector<std::uint8_t> encrypted_pairing_request_to_vec(const EncryptedPairingRequest& m) { return encode(m); }

std::expected<ADVSignedDeviceIdentity, wire::DecodeError> adv_signed_device_identity_decode(
    std::span<const std::uint8_t> in) {
  return decode<ADVSignedDeviceIdentity>(in);
}
std::expected<ADVSignedDeviceIdentityHMAC, wire::DecodeError> adv_signed_device_identity_hmac_decode(
    std::span<const std::uint8_t> in) {
  return decode<ADVSignedDeviceIdentityHMAC>(in);
}
std::expected<ADVDeviceIdentity, wire::DecodeError> adv_device_identity_decode(std::span<const std::uint8_t> in) {
  return decode<ADVDeviceIdentity>(in);
}
std::expected<ADVSignedKeyIndexList, wire::DecodeError> adv_signed_key_index_list_decode(
    std::span<const std::uint8_t> in) {
  return decode<ADVSignedKeyIndexList>(in);
}
std::expected<ADVKeyIndexList, wire::DecodeError> adv_key_index_list_decode(std::span<const std::uint8_t> in) {
  return decode<ADVKeyIndexList>(in);
}
std::expected<ClientPairingProps, wire::DecodeError> client_pairing_props_decode(std::span<const std::uint8_t> in) {
  return decode<ClientPairingProps>(in);
}
std::expected<PrimaryEphemeralIdentity, wire::DecodeError> primary_ephemeral_identity_decode(
    std::span<const std::uint8_t> in) {
  return decode<PrimaryEphemeralIdentity>(in);
}
std::expected<VerifiedNameCertificate, wire::DecodeError> verified_name_certificate_decode(
    std::span<const std::uint8_t> in) {
  return decode<VerifiedNameCertificate>(in);
}
std::expected<VerifiedNameCertificate::Details, wire::DecodeError> verified_name_certificate_details_decode(
    std::span<const std::uint8_t> in) {
  return decode<VerifiedNameCertificate::Details>(in);
}

std::expected<PreKeyRecordStructure, wire::DecodeError> pre_key_record_decode(std::span<const std::uint8_t> in) {
  return decode<PreKeyRecordStructure>(in);
}
std::vector<std::uint8_t> pre_key_record_to_vec(const PreKeyRecordStructure& m) { return encode(m); }
std::expected<SignedPreKeyRecordStructure, wire::DecodeError> signed_pre_key_record_decode(
    std::span<const std::uint8_t> in) {
  return decode<SignedPreKeyRecordStructure>(in);
}
std::vector<std::uint8_t> signed_pre_key_record_to_vec(const SignedPreKeyRecordStructure& m) { return encode(m); }
std::expected<SenderKeyRecordStructure, wire::DecodeError> sender_key_record_decode(std::span<const std::uint8_t> in) {
  return decode<SenderKeyRecordStructure>(in);
}
std::vector<std::uint8_t> sender_key_record_to_vec(const SenderKeyRecordStructure& m) { return encode(m); }
std::expected<SenderKeyDistributionMessage, wire::DecodeError> sender_key_distribution_message_decode(
    std::span<const std::uint8_t> in) {
  return decode<SenderKeyDistributionMessage>(in);
}

std::vector<SessionStructure> previous_sessions_to_owned(const RecordStructureView& record, std::size_t max) {
  std::vector<SessionStructure> out;
  std::size_t n = std::min(max, record.previous_sessions.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(record.previous_sessions[i].to_owned_message());
  return out;
}

}  // namespace oriel_proto::codec
