// Snapshot and patch processing: a collection state rebuilt from a snapshot, or moved one
// version on by a patch, with the LTHash bookkeeping, the MAC checks and every record
// decoded. CPU-bound and never waiting; run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oriel_appstate/decode.hpp"
#include "oriel_appstate/hash.hpp"

namespace oriel_appstate {

// Key id bytes to the shared keys, or the lookup's error (KeyNotFound).
using KeyLookup = std::function<std::expected<SharedKeys, AppStateError>(ByteView key_id)>;
// An index MAC to the value MAC stored for it, or none.
using PreviousValueLookup = std::function<std::optional<Bytes>(ByteView index_mac)>;

// How a patch must prove where it comes from when MACs are validated. Required: a patch
// needs a key id and a patch MAC. AsPeersAccept: a patch without key id skips its MAC
// checks and one without patch MAC passes on a state that is not fresh, each applied with a
// warning.
enum class PatchAuthentication : std::uint8_t { Required, AsPeersAccept };

struct ProcessedSnapshot {
  HashState state;
  std::vector<Mutation> mutations;
  std::vector<AppStateMutationMAC> mutation_macs;
};

struct PatchProcessingResult {
  HashState state;
  std::vector<Mutation> mutations;
  std::vector<AppStateMutationMAC> added_macs;
  std::vector<Bytes> removed_index_macs;
};

namespace processor {

// Builds `state` (the caller passes a fresh one) from the snapshot; `state` is changed in
// place also when the call fails. A snapshot naming one index MAC twice fails
// (DuplicateIndexInPatch).
std::expected<ProcessedSnapshot, AppStateError> process_snapshot(const oriel_proto::SyncdSnapshot& snapshot,
                                                                 HashState& state, const KeyLookup& keys,
                                                                 bool validate_macs, std::string_view name);

// Applies the patch to `state` in place (also changed when the call fails).
std::expected<PatchProcessingResult, AppStateError> process_patch(
    const oriel_proto::SyncdPatch& patch, HashState& state, const KeyLookup& keys,
    const PreviousValueLookup& previous, bool validate_macs, std::string_view name,
    PatchAuthentication authentication = PatchAuthentication::Required);

// The patch and snapshot MAC checks of a patch over the state it produced: true when the
// state's LTHash has diverged from the server's (a valid patch MAC, a different snapshot
// MAC).
std::expected<bool, AppStateError> validate_patch_macs(const oriel_proto::SyncdPatch& patch, const HashState& state,
                                                       const ExpandedAppStateKeys& keys, std::string_view name,
                                                       bool state_was_fresh, bool missed_previous_value,
                                                       PatchAuthentication authentication = PatchAuthentication::Required);

// DuplicateIndexInPatch when two SET (or operation-less) or two REMOVE mutations carry the
// same index MAC.
std::expected<void, AppStateError> detect_duplicate_index_in_patch(std::span<const oriel_proto::SyncdMutation> mutations);

}  // namespace processor
}  // namespace oriel_appstate
