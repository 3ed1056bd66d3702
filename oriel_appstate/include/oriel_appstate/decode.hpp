// One record turned into a verified, decrypted mutation, and the key ids a sync answer uses.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oriel_appstate/errors.hpp"
#include "oriel_appstate/keys.hpp"
#include "oriel_proto/appstate.pb.hpp"
#include "oriel/store/records.hpp"

namespace oriel_appstate {

using Bytes = std::vector<std::uint8_t>;

// One decoded record. Its action value may hold secrets: it has no printed form.
struct Mutation {
  oriel_proto::SyncdMutation::Operation operation = oriel_proto::SyncdMutation::Operation::SET;
  std::vector<std::string> index;
  std::optional<oriel_proto::SyncActionValue> action_value;
};

// A record's index MAC as received and its 32-byte value MAC.
using AppStateMutationMAC = oriel::store::AppStateMutationMAC;

using SharedKeys = std::shared_ptr<const ExpandedAppStateKeys>;

namespace decode {

// Checks, in order: a value blob of at least 48 bytes; with `validate_macs` its value MAC;
// decryption; the SyncActionData; with `validate_macs` the index MAC over the index bytes
// as decrypted; the JSON index (an unreadable one gives an empty index, no error); an index
// MAC present at all. MACs are compared in constant time.
std::expected<std::pair<Mutation, AppStateMutationMAC>, AppStateError> decode_record(
    oriel_proto::SyncdMutation::Operation operation, const oriel_proto::SyncdRecord& record,
    const ExpandedAppStateKeys& keys, std::span<const std::uint8_t> key_id, bool validate_macs);

// The distinct key ids in order of first use: the snapshot's, its records', then each
// patch's own followed by its mutation records'. Absent ids are passed over.
std::vector<Bytes> collect_key_id_refs_from_patch_list(const std::optional<oriel_proto::SyncdSnapshot>& snapshot,
                                                       std::span<const oriel_proto::SyncdPatch> patches);

}  // namespace decode
}  // namespace oriel_appstate
