// Entry points of the stored-message and app-state key records (history.proto and the
// message schema). Needs the message schema (ORIEL_PROTO_MESSAGE).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "oriel_proto/history.pb.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel_proto/wire.hpp"

namespace oriel_proto::codec {

// One stored message of a history-sync conversation, under the default limits.
std::expected<HistorySyncMsg, wire::DecodeError> history_sync_msg_decode(std::span<const std::uint8_t> in);
// The phone-number-to-LID list of a LID migration message, under the default limits. The
// caller accepts it only from the account's own primary device.
std::expected<LIDMigrationMappingSyncPayload, wire::DecodeError> lid_migration_mapping_sync_payload_decode(
    std::span<const std::uint8_t> in);
// One stored message envelope (a placeholder-resend answer, a peer-data result).
std::expected<WebMessageInfo, wire::DecodeError> web_message_info_decode(std::span<const std::uint8_t> in);

// The stored form of an app-state key fingerprint, at its exact length.
std::vector<std::uint8_t> app_state_sync_key_fingerprint_to_vec(const AppStateSyncKeyFingerprint& fingerprint);
// Depth 100 and no element budget: the key store wrote these bytes itself.
std::expected<AppStateSyncKeyFingerprint, wire::DecodeError> app_state_sync_key_fingerprint_decode(
    std::span<const std::uint8_t> in);

}  // namespace oriel_proto::codec
