// Entry points of the app-state records (appstate.proto): each decodes one complete
// message, depth 100, and, where a list can grow with the input, an element budget of
// 33,554,432 bytes for the call. On error nothing of the partly decoded message is returned.
// Needs the message schema (ORIEL_PROTO_MESSAGE).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "oriel_proto/appstate.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto::codec {

// One patch of a sync answer.
std::expected<SyncdPatch, wire::DecodeError> syncd_patch_decode(std::span<const std::uint8_t> in);
// A collection's snapshot reference; depth 100, no list to budget.
std::expected<ExternalBlobReference, wire::DecodeError> external_blob_reference_decode(
    std::span<const std::uint8_t> in);
// A downloaded snapshot.
std::expected<SyncdSnapshot, wire::DecodeError> syncd_snapshot_decode(std::span<const std::uint8_t> in);
// A patch's downloaded mutation list.
std::expected<SyncdMutations, wire::DecodeError> syncd_mutations_decode(std::span<const std::uint8_t> in);
// One record as kept until its dispatch is acknowledged.
std::expected<SyncdRecord, wire::DecodeError> syncd_record_decode(std::span<const std::uint8_t> in);
// The decrypted plaintext of one record value.
std::expected<SyncActionData, wire::DecodeError> sync_action_data_decode(std::span<const std::uint8_t> in);

}  // namespace oriel_proto::codec
