#if ORIEL_PROTO_HAS_MESSAGE
#include "oriel_proto/codec/appstate.hpp"

#include "oriel_proto/runtime.hpp"

namespace oriel_proto::codec {

std::expected<SyncdPatch, wire::DecodeError> syncd_patch_decode(std::span<const std::uint8_t> in) {
  return decode<SyncdPatch>(in);
}

std::expected<ExternalBlobReference, wire::DecodeError> external_blob_reference_decode(
    std::span<const std::uint8_t> in) {
  return decode<ExternalBlobReference>(in, wire::DecodeLimits{wire::kMaxDepth, wire::kNoElementBudget});
}

std::expected<SyncdSnapshot, wire::DecodeError> syncd_snapshot_decode(std::span<const std::uint8_t> in) {
  return decode<SyncdSnapshot>(in);
}

std::expected<SyncdMutations, wire::DecodeError> syncd_mutations_decode(std::span<const std::uint8_t> in) {
  return decode<SyncdMutations>(in);
}

std::expected<SyncdRecord, wire::DecodeError> syncd_record_decode(std::span<const std::uint8_t> in) {
  return decode<SyncdRecord>(in);
}

std::expected<SyncActionData, wire::DecodeError> sync_action_data_decode(std::span<const std::uint8_t> in) {
  return decode<SyncActionData>(in);
}

}  // namespace oriel_proto::codec
#endif
