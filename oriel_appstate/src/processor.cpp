/*
 * Applies snapshots and patches to a collection's HashState and returns the decoded mutations with
 * their MACs. A patch goes through version check, operation check, LTHash update, patch
 * authentication and then record decoding, so authentication comes before any record is decrypted.
 * The snapshot MAC is computed over the updated state, which is why version and hash change first.
 * Both functions write to the caller's state as they go: after an error it may already have moved,
 * and the result's copy is returned on success alone.
 */
#include "oriel_appstate/processor.hpp"

#include <limits>
#include <map>
#include <set>

#include "oriel_appstate/lthash.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_appstate::processor {

namespace crypto = oriel_signal::crypto;
using Kind = AppStateError::Kind;
using Operation = oriel_proto::SyncdMutation::Operation;

namespace {

constexpr const char* kTarget = "oriel_appstate::processor";

const auto& log() {
  static const auto logger = oriel_core::log::logger(kTarget);
  return logger;
}

std::string tail_hex(const lthash::Hash& hash) { return oriel_core::text::hex_lower(ByteView(hash).last(8)); }

std::uint64_t version_of(const std::optional<oriel_proto::SyncdVersion>& v) {
  return v && v->version ? *v->version : 0;
}

Operation operation_of(const oriel_proto::SyncdMutation& m) { return m.operation.value_or(Operation::SET); }

const Bytes* index_mac_of(const oriel_proto::SyncdMutation& m) {
  if (!m.record || !m.record->index || !m.record->index->index_mac) return nullptr;
  return &*m.record->index->index_mac;
}

// The last 32 bytes of the record's value blob, or an empty view when it has fewer.
ByteView value_mac_of(const oriel_proto::SyncdRecord& r) {
  if (!r.value || !r.value->blob || r.value->blob->size() < 32) return {};
  return ByteView(*r.value->blob).last(32);
}

// Returns true when the aggregate hash has diverged, which the caller may tolerate; no path here
// yields an error. patch.snapshot_mac must be set, as the log line and the comparison dereference
// it, and state must already include this patch.
std::expected<bool, AppStateError> compare_snapshot_mac(const oriel_proto::SyncdPatch& patch, const HashState& state,
                                                        const ExpandedAppStateKeys& keys, std::string_view name,
                                                        std::uint64_t version, bool missed) {
  const Mac32 computed = generate_snapshot_mac(state, name, keys.snapshot_mac_key);
  if (log()->should_log(spdlog::level::trace)) {
    log()->trace("Patch {} v{} snapshotMAC: computed={}, expected={}", name, version,
                 oriel_core::text::hex_lower(computed), oriel_core::text::hex_lower(*patch.snapshot_mac));
  }
  if (crypto::constant_time_eq(computed, *patch.snapshot_mac)) return false;
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("Patch {} v{} snapshotMAC MISMATCH! ltHash=...{}, hasMissingRemove={}", name, version,
                 tail_hex(state.hash), missed);
  }
  return true;
}

}  // namespace

std::expected<ProcessedSnapshot, AppStateError> process_snapshot(const oriel_proto::SyncdSnapshot& snapshot,
                                                                 HashState& state, const KeyLookup& keys,
                                                                 bool validate_macs, std::string_view name) {
  state.version = version_of(snapshot.version);
  // This adds to the existing hash, so the caller must pass a state whose hash is zero; otherwise
  // the MAC below would cover old values too.
  update_hash_from_records(state, snapshot.records);
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("Snapshot {} v{}: {} records, ltHash ends with ...{}", name, state.version, snapshot.records.size(),
                 tail_hex(state.hash));
  }
  if (validate_macs) {
    // A snapshot lacking its key id or MAC counts as a mismatch, so with validation on it cannot
    // pass unauthenticated.
    if (!snapshot.key_id || !snapshot.key_id->id || !snapshot.mac) {
      return std::unexpected(AppStateError(Kind::SnapshotMACMismatch));
    }
    auto k = keys(*snapshot.key_id->id);
    if (!k) return std::unexpected(k.error());
    const Mac32 computed = generate_snapshot_mac(state, name, (*k)->snapshot_mac_key);
    if (log()->should_log(spdlog::level::trace)) {
      log()->trace("Snapshot {} v{} MAC validation: computed={}, expected={}", name, state.version,
                   oriel_core::text::hex_lower(computed), oriel_core::text::hex_lower(*snapshot.mac));
    }
    if (!crypto::constant_time_eq(computed, *snapshot.mac)) {
      return std::unexpected(AppStateError(Kind::SnapshotMACMismatch));
    }
  }
  // One record per index: a second one would stay in the LTHash while the store keeps only
  // one value for the index, so the stored hash and values would disagree from then on.
  std::set<Bytes> indexes;
  // Runs even with validation off. Records without an index MAC pass here and are refused by
  // decode_record.
  for (const auto& record : snapshot.records) {
    if (record.index && record.index->index_mac && !indexes.insert(*record.index->index_mac).second) {
      return std::unexpected(AppStateError(Kind::DuplicateIndexInPatch));
    }
  }
  ProcessedSnapshot out;
  out.mutations.reserve(snapshot.records.size());
  out.mutation_macs.reserve(snapshot.records.size());
  for (const auto& record : snapshot.records) {
    if (!record.key_id || !record.key_id->id) return std::unexpected(AppStateError(Kind::MissingKeyId));
    // Records name their own key, which may differ from the snapshot's, so the lookup is repeated
    // per record.
    auto k = keys(*record.key_id->id);
    if (!k) return std::unexpected(k.error());
    auto decoded = decode::decode_record(Operation::SET, record, **k, *record.key_id->id, validate_macs);
    if (!decoded) return std::unexpected(decoded.error());
    out.mutations.push_back(std::move(decoded->first));
    out.mutation_macs.push_back(std::move(decoded->second));
  }
  out.state = state;
  return out;
}

std::expected<PatchProcessingResult, AppStateError> process_patch(const oriel_proto::SyncdPatch& patch,
                                                                  HashState& state, const KeyLookup& keys,
                                                                  const PreviousValueLookup& previous,
                                                                  bool validate_macs, std::string_view name,
                                                                  PatchAuthentication authentication) {
  // 1. The version chain; a fresh state takes any version.
  const bool fresh = is_fresh(state);
  const std::uint64_t version = version_of(patch.version);
  if (!fresh) {
    // Versions go up by exactly one: a state at 4 accepts 5 and rejects 4 and 6. At the maximum
    // the value is held instead of wrapping to 0.
    const std::uint64_t expected =
        state.version == std::numeric_limits<std::uint64_t>::max() ? state.version : state.version + 1;
    if (version != expected) return std::unexpected(AppStateError::patch_version_mismatch(expected, version));
  }
  // 2. Only SET and REMOVE; no operation counts as SET.
  for (const auto& m : patch.mutations) {
    if (!m.operation) continue;
    const auto raw = static_cast<std::int32_t>(*m.operation);
    if (raw != 0 && raw != 1) return std::unexpected(AppStateError::unsupported_syncd_operation(raw));
  }
  // From here on the state is modified, so freshness had to be read earlier. The version must be
  // in place before the MAC check, because generate_snapshot_mac reads it from the state.
  state.version = version;

  // 4. LTHash: the REMOVE list counts only when every mutation carries an index MAC. A
  // mutation without a record stores nothing and has no say: counting it would take a
  // stored value off twice when the patch both sets and removes its index.
  bool all_indexed = true;
  for (const auto& m : patch.mutations) all_indexed = all_indexed && (!m.record || index_mac_of(m) != nullptr);
  std::set<Bytes> remove_list;
  if (all_indexed) {
    for (const auto& m : patch.mutations)
      if (operation_of(m) == Operation::REMOVE) remove_list.insert(*index_mac_of(m));
  }
  // Value MACs seen so far in this patch, by index MAC. If X is set to Q1 and then to Q2 over a
  // stored P, both P and Q1 are taken off and Q2 remains; with validation on, the duplicate check
  // later rejects such a patch.
  std::map<Bytes, Bytes> in_patch;
  std::vector<Bytes> added, removed;
  bool missed = false;
  for (const auto& m : patch.mutations) {
    const bool is_remove = operation_of(m) == Operation::REMOVE;
    const ByteView value_mac = m.record ? value_mac_of(*m.record) : ByteView();
    if (!is_remove && !value_mac.empty()) added.emplace_back(value_mac.begin(), value_mac.end());
    const Bytes* idx = index_mac_of(m);
    if (idx == nullptr) continue;
    // The REMOVE of the same index takes the stored value off. With P stored, a SET to Q plus a
    // REMOVE yields minus P plus Q, whichever comes first.
    if (!is_remove && remove_list.contains(*idx)) continue;
    std::optional<Bytes> prev;
    // A REMOVE bypasses in_patch and takes off the value stored before the patch.
    if (!is_remove && !in_patch.empty()) {
      if (auto it = in_patch.find(*idx); it != in_patch.end()) prev = it->second;
    }
    if (!prev) prev = previous(*idx);
    if (!value_mac.empty()) in_patch[*idx] = Bytes(value_mac.begin(), value_mac.end());
    // A SET without a previous value is just a new index; for a REMOVE it means there is nothing
    // to subtract. The missed flag ends up in log lines and does not alter the outcome by itself.
    if (prev) {
      removed.push_back(std::move(*prev));
    } else if (is_remove) {
      missed = true;
      static const auto hash_log = oriel_core::log::logger("oriel_appstate::hash");
      hash_log->trace("REMOVE mutation missing previous value (hasMissingRemove=true)");
    }
  }
  for (const auto& r : removed) lthash::apply_value_mac(state.hash, r, true);
  for (const auto& a : added) lthash::apply_value_mac(state.hash, a, false);
  if (log()->should_log(spdlog::level::debug)) {
    log()->debug("Patch {} v{}: {} mutations, ltHash ends with ...{}, hasMissingRemove={}", name, version,
                 patch.mutations.size(), tail_hex(state.hash), missed);
  }

  // 6. The patch's own authentication, then the duplicate check.
  if (validate_macs) {
    if (patch.key_id && patch.key_id->id) {
      auto k = keys(*patch.key_id->id);
      if (!k) return std::unexpected(k.error());
      auto diverged = validate_patch_macs(patch, state, **k, name, fresh, missed, authentication);
      if (!diverged) return std::unexpected(diverged.error());
      // Latched on the first divergence: validate_patch_macs then skips the snapshot comparison
      // for later patches. The flag travels on in the returned state.
      if (*diverged && !state.has_missing_remove) {
        log()->warn(
            "Collection {} ltHash diverged at v{}: the patch is authentic (patchMac valid) but its snapshotMac cannot "
            "match again. Applying it and skipping the aggregate comparison from here, as DezuzUvu Web does.",
            name, version);
        state.has_missing_remove = true;
      }
    } else if (authentication == PatchAuthentication::Required) {
      return std::unexpected(AppStateError(Kind::MissingKeyId));
    }
    auto unique = detect_duplicate_index_in_patch(patch.mutations);
    if (!unique) return std::unexpected(unique.error());
    if (!patch.key_id || !patch.key_id->id || !patch.patch_mac) {
      log()->warn("Collection {} v{}: applied without patch authentication", name, version);
    }
  }

  // 7. Every record, in patch order.
  PatchProcessingResult out;
  for (const auto& m : patch.mutations) {
    if (!m.record) continue;
    const auto& record = *m.record;
    if (!record.key_id || !record.key_id->id) return std::unexpected(AppStateError(Kind::MissingKeyId));
    auto k = keys(*record.key_id->id);
    if (!k) return std::unexpected(k.error());
    const Operation op = operation_of(m);
    // The operation is part of the content MAC, so with validation on a record decoded under the
    // wrong one is refused.
    auto decoded = decode::decode_record(op, record, **k, *record.key_id->id, validate_macs);
    if (!decoded) return std::unexpected(decoded.error());
    // A REMOVE keeps just its index MAC, a SET both MACs. An index set and removed in one patch
    // ends up in both lists, although the LTHash counts its new value.
    if (op == Operation::REMOVE) {
      out.removed_index_macs.push_back(std::move(decoded->second.index_mac));
    } else {
      out.added_macs.push_back(std::move(decoded->second));
    }
    out.mutations.push_back(std::move(decoded->first));
  }
  out.state = state;
  return out;
}

// Returns an error when the patch is refused, true when it is accepted but the aggregate hash
// diverged, and false when the hash matches or the comparison was skipped. A patch MAC, if
// present, is checked first: its input includes the snapshot MAC, so once it matches, a snapshot
// mismatch points at the local state rather than at altered patch data.
std::expected<bool, AppStateError> validate_patch_macs(const oriel_proto::SyncdPatch& patch, const HashState& state,
                                                       const ExpandedAppStateKeys& keys, std::string_view name,
                                                       bool state_was_fresh, bool missed_previous_value,
                                                       PatchAuthentication authentication) {
  const std::uint64_t version = version_of(patch.version);
  if (!patch.patch_mac) {
    // A fresh state has accepted the patch's version without a chain to check it against, so a
    // missing patch MAC is refused there even when authentication is not required.
    if (authentication == PatchAuthentication::Required || state_was_fresh) {
      return std::unexpected(AppStateError(Kind::PatchMACMismatch));
    }
    if (state.has_missing_remove || !patch.snapshot_mac) return false;
    return compare_snapshot_mac(patch, state, keys, name, version, missed_previous_value);
  }
  const Mac32 computed = hash::generate_patch_mac(patch, name, keys.patch_mac_key, version);
  if (!crypto::constant_time_eq(computed, *patch.patch_mac)) {
    log()->debug("Patch {} v{} patchMAC MISMATCH, hasMissingRemove={}", name, version, missed_previous_value);
    return std::unexpected(AppStateError(Kind::PatchMACMismatch));
  }
  // The aggregate is already known to be off, so comparing again would merely repeat the
  // divergence.
  if (state.has_missing_remove) return false;
  if (!patch.snapshot_mac) {
    // On a fresh state a snapshot MAC is demanded even beside a valid patch MAC; an established
    // state may go without.
    if (state_was_fresh) return std::unexpected(AppStateError(Kind::PatchSnapshotMACMismatch));
    return false;
  }
  return compare_snapshot_mac(patch, state, keys, name, version, missed_previous_value);
}

std::expected<void, AppStateError> detect_duplicate_index_in_patch(std::span<const oriel_proto::SyncdMutation> mutations) {
  std::set<Bytes> sets, removes;
  for (const auto& m : mutations) {
    const Bytes* idx = index_mac_of(m);
    if (idx == nullptr) continue;
    // Sets and removes are tracked apart: one SET plus one REMOVE of an index is accepted, two
    // SETs are not. Mutations without an index MAC are not counted.
    auto& seen = operation_of(m) == Operation::REMOVE ? removes : sets;
    if (!seen.insert(*idx).second) return std::unexpected(AppStateError(Kind::DuplicateIndexInPatch));
  }
  return {};
}

}  // namespace oriel_appstate::processor
