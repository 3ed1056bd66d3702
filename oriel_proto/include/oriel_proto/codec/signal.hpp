// Entry points of the Signal records (signal.proto). Received wire bodies and stored
// session records are read through the generated views (`...View::decode_view`).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "oriel_proto/signal.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto::codec {

std::expected<PreKeyRecordStructure, wire::DecodeError> pre_key_record_decode(std::span<const std::uint8_t> in);
std::vector<std::uint8_t> pre_key_record_to_vec(const PreKeyRecordStructure& record);
std::expected<SignedPreKeyRecordStructure, wire::DecodeError> signed_pre_key_record_decode(
    std::span<const std::uint8_t> in);
std::vector<std::uint8_t> signed_pre_key_record_to_vec(const SignedPreKeyRecordStructure& record);
std::expected<SenderKeyRecordStructure, wire::DecodeError> sender_key_record_decode(std::span<const std::uint8_t> in);
std::vector<std::uint8_t> sender_key_record_to_vec(const SenderKeyRecordStructure& record);
// A bare body, without the version byte.
std::expected<SenderKeyDistributionMessage, wire::DecodeError> sender_key_distribution_message_decode(
    std::span<const std::uint8_t> in);

// The first `max` previous sessions of a stored record, converted to owned states in
// order; the ones beyond `max` are never converted.
std::vector<SessionStructure> previous_sessions_to_owned(const RecordStructureView& record, std::size_t max);

}  // namespace oriel_proto::codec
