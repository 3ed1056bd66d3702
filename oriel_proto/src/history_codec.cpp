#if ORIEL_PROTO_HAS_MESSAGE
#include "oriel_proto/codec/history.hpp"

#include "oriel_proto/runtime.hpp"

namespace oriel_proto::codec {

std::expected<HistorySyncMsg, wire::DecodeError> history_sync_msg_decode(std::span<const std::uint8_t> in) {
  return decode<HistorySyncMsg>(in);
}

std::expected<LIDMigrationMappingSyncPayload, wire::DecodeError> lid_migration_mapping_sync_payload_decode(
    std::span<const std::uint8_t> in) {
  return decode<LIDMigrationMappingSyncPayload>(in);
}

std::expected<WebMessageInfo, wire::DecodeError> web_message_info_decode(std::span<const std::uint8_t> in) {
  return decode<WebMessageInfo>(in);
}

std::vector<std::uint8_t> app_state_sync_key_fingerprint_to_vec(const AppStateSyncKeyFingerprint& fingerprint) {
  return encode(fingerprint);
}

std::expected<AppStateSyncKeyFingerprint, wire::DecodeError> app_state_sync_key_fingerprint_decode(
    std::span<const std::uint8_t> in) {
  return decode<AppStateSyncKeyFingerprint>(in, wire::DecodeLimits{wire::kMaxDepth, wire::kNoElementBudget});
}

}  // namespace oriel_proto::codec
#endif
