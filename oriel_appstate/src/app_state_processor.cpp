/*
 * Carries a collection from a received patch list to stored state by alternating two kinds of
 * work: awaited store calls and CPU-bound jobs on the blocking pool. A job never waits on the
 * store, so the keys it needs are loaded into the cache and copied beforehand, and the previous
 * value MACs are read just before each patch. Each job hands its input back with its result,
 * because the received records are stored in the same step as the new state. The in-memory state
 * moves on only after that write succeeds, so a failure reports exactly what is stored. The key
 * cache is the state shared between calls, guarded by a mutex that is not held across an await.
 */
#include "oriel_appstate/app_state_processor.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "oriel/store/traits.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_proto/codec/appstate.hpp"
#include "oriel_proto/runtime.hpp"
#include "oriel_signal/crypto/primitives.hpp"

namespace oriel_appstate {

namespace store = oriel::store;
using oriel_core::Error;

namespace {

constexpr const char* kTarget = "AppState";

const auto& log() {
  static const auto logger = oriel_core::log::logger(kTarget);
  return logger;
}

// An absent version counts as 0, so a snapshot without one is stale against any stored version
// above 0.
std::uint64_t version_of(const std::optional<oriel_proto::SyncdVersion>& v) {
  return v && v->version ? *v->version : 0;
}

Error store_failure(const oriel_core::store::StoreError& e) { return Error(e.message(), e); }

// The records of a step as received, for the pending table.
std::vector<store::PendingAppStateMutation> snapshot_records(const oriel_proto::SyncdSnapshot& snapshot,
                                                             std::uint64_t version) {
  std::vector<store::PendingAppStateMutation> out;
  out.reserve(snapshot.records.size());
  for (std::size_t i = 0; i < snapshot.records.size(); ++i) {
    // Operation 0 is also what patch_records writes for a mutation without an operation;
    // pending_mutations casts the number back.
    out.push_back({version, static_cast<std::uint32_t>(i), 0, true, oriel_proto::encode(snapshot.records[i])});
  }
  return out;
}

std::vector<store::PendingAppStateMutation> patch_records(const oriel_proto::SyncdPatch& patch, std::uint64_t version) {
  std::vector<store::PendingAppStateMutation> out;
  for (std::size_t i = 0; i < patch.mutations.size(); ++i) {
    const auto& m = patch.mutations[i];
    // Skipped mutations leave gaps, as the position stays the index in the patch: of three
    // mutations with no record in the middle one, positions 0 and 2 are stored.
    if (!m.record) continue;
    const std::int32_t op = m.operation ? static_cast<std::int32_t>(*m.operation) : 0;
    out.push_back({version, static_cast<std::uint32_t>(i), op, false, oriel_proto::encode(*m.record)});
  }
  return out;
}

// The closure owns a share of the map, so a job can keep looking keys up after clear_key_cache has
// emptied the cache.
KeyLookup lookup_over(std::shared_ptr<const KeyMap> map) {
  return [map = std::move(map)](ByteView key_id) { return lookup_app_state_key(*map, key_id); };
}

}  // namespace

std::string key_id_text(ByteView key_id) {
  // The encoded length includes the terminating NUL that sodium writes, and the resize below cuts
  // it off: a 4-byte id needs 7 bytes here and gives 6 characters.
  std::string out(sodium_base64_ENCODED_LEN(key_id.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), key_id.data(), key_id.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::expected<SharedKeys, AppStateError> lookup_app_state_key(const KeyMap& map, ByteView key_id) {
  auto it = map.find(key_id_text(key_id));
  if (it == map.end()) return std::unexpected(AppStateError(AppStateError::Kind::KeyNotFound));
  return it->second;
}

std::vector<Bytes> collect_unique_index_macs(std::span<const oriel_proto::SyncdMutation> mutations) {
  std::vector<Bytes> candidates;
  for (const auto& m : mutations) {
    // Other lengths are left out here, and the lookup in process_patch_list likewise answers none
    // for them.
    if (m.record && m.record->index && m.record->index->index_mac && m.record->index->index_mac->size() == 32)
      candidates.push_back(*m.record->index->index_mac);
  }
  // The count of mutations decides, not that of candidates: 65 mutations with two MACs still take
  // the sorted path. The linear search below is quadratic, which 64 entries keep small.
  if (mutations.size() > 64) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
  }
  std::vector<Bytes> out;
  for (auto& c : candidates) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

std::expected<void, Error> download_external_blobs(PatchList& list, const FetchBlob& fetch) {
  const auto name = debug_name(list.name);
  if (!list.snapshot && list.snapshot_ref) {
    auto bytes = fetch(*list.snapshot_ref);
    if (!bytes) return std::unexpected(oriel_core::context(bytes.error(), fmt::format("download external snapshot for {}", name)));
    auto snapshot = oriel_proto::codec::syncd_snapshot_decode(*bytes);
    if (!snapshot) {
      return std::unexpected(
          Error(fmt::format("decode external snapshot for {}", name), Error(snapshot.error().message())));
    }
    list.snapshot = std::move(*snapshot);
  }
  for (auto& patch : list.patches) {
    // The reference stays set after inlining, so a second call on the same list fetches these
    // mutations again, whereas a snapshot already present is kept.
    if (!patch.external_mutations) continue;
    const auto version = version_of(patch.version);
    auto bytes = fetch(*patch.external_mutations);
    if (!bytes) {
      return std::unexpected(
          oriel_core::context(bytes.error(), fmt::format("download external mutations for {} v{}", name, version)));
    }
    auto mutations = oriel_proto::codec::syncd_mutations_decode(*bytes);
    if (!mutations) {
      return std::unexpected(Error(fmt::format("decode external mutations for {} v{}", name, version),
                                   Error(mutations.error().message())));
    }
    // Replaces whatever mutations the patch carried inline; the two are not merged.
    patch.mutations = std::move(mutations->mutations);
  }
  return {};
}

AppStateProcessor::AppStateProcessor(std::shared_ptr<store::Backend> backend,
                                     std::shared_ptr<oriel_core::runtime::Runtime> runtime,
                                     PatchAuthentication authentication)
    : backend_(std::move(backend)), runtime_(std::move(runtime)), authentication_(authentication) {}

void AppStateProcessor::clear_key_cache() {
  // Declared outside the locked block so that the old map is destroyed, and keys with no other
  // owner are wiped, after the mutex is released. Jobs still holding a key keep it alive.
  KeyMap old;
  {
    std::lock_guard lk(cache_mutex_);
    old.swap(key_cache_);
  }
}

std::shared_ptr<const KeyMap> AppStateProcessor::copy_key_cache() {
  std::lock_guard lk(cache_mutex_);
  // Copies the map but shares the expanded keys, so no key material is duplicated.
  return std::make_shared<const KeyMap>(key_cache_);
}

boost::asio::awaitable<std::expected<SharedKeys, Error>> AppStateProcessor::get_app_state_key(Bytes key_id) {
  // Built before the id is given away to the store call; it serves as cache key and in the error
  // text.
  std::string text = key_id_text(key_id);
  {
    // The lock ends before the await, since a suspended coroutine must not hold a std::mutex. Two
    // callers may therefore both miss and load the same key; the later one overwrites the entry.
    std::lock_guard lk(cache_mutex_);
    if (auto it = key_cache_.find(text); it != key_cache_.end()) co_return it->second;
  }
  auto key = co_await backend_->get_sync_key(std::move(key_id));
  if (!key) co_return std::unexpected(store_failure(key.error()));
  // A miss is not cached, so a key that reaches the store later is found by the next call.
  if (!*key) co_return std::unexpected(Error(fmt::format("app state key {} not found", text)));
  auto expanded = std::make_shared<const ExpandedAppStateKeys>(keys::expand_app_state_keys((*key)->key_data));
  // Wipes the raw key data once the expanded keys exist.
  oriel_signal::crypto::secure_zero((*key)->key_data);
  {
    std::lock_guard lk(cache_mutex_);
    key_cache_[std::move(text)] = expanded;
  }
  co_return expanded;
}

boost::asio::awaitable<std::expected<std::vector<PendingMutation>, Error>> AppStateProcessor::pending_mutations(
    std::string collection) {
  auto stored = co_await backend_->pending_app_state_mutations(collection);
  if (!stored) co_return std::unexpected(store_failure(stored.error()));
  std::vector<PendingMutation> out;
  out.reserve(stored->size());
  for (const auto& pending : *stored) {
    auto record = oriel_proto::codec::syncd_record_decode(pending.record);
    if (!record || !record->key_id || !record->key_id->id) {
      log()->warn("Dropping undecodable pending record of {} v{} #{}", collection, pending.version, pending.position);
      continue;
    }
    auto keys = co_await get_app_state_key(*record->key_id->id);
    if (!keys) {
      log()->warn("Dropping pending record of {} v{} #{}: {}", collection, pending.version, pending.position,
                  keys.error().message());
      continue;
    }
    // MACs are checked here whatever validate_macs was when the record was stored.
    auto decoded = decode::decode_record(static_cast<oriel_proto::SyncdMutation::Operation>(pending.operation), *record,
                                         **keys, *record->key_id->id, true);
    if (!decoded) {
      log()->warn("Dropping pending record of {} v{} #{}: {}", collection, pending.version, pending.position,
                  decoded.error().message());
      continue;
    }
    out.push_back({pending.version, pending.from_snapshot, std::move(decoded->first)});
  }
  co_return out;
}

// Errors are dropped on purpose: a key that could not be loaded shows up as KeyNotFound in the
// step that looks it up, after the steps before it have been stored.
boost::asio::awaitable<void> AppStateProcessor::prefetch_keys(const PatchList& list) {
  for (auto& id : decode::collect_key_id_refs_from_patch_list(list.snapshot, list.patches)) {
    (void)co_await get_app_state_key(std::move(id));
  }
}

boost::asio::awaitable<AppStateProcessor::Result> AppStateProcessor::process_patch_list(PatchList list,
                                                                                        bool validate_macs) {
  // Must come before copy_key_cache, as the jobs see only the copied map.
  co_await prefetch_keys(list);
  const std::string name(as_str(list.name));
  auto stored = co_await backend_->get_version(name);
  if (!stored) co_return std::unexpected(Failure{store_failure(stored.error()), {}, {}});
  HashState current = std::move(*stored);
  std::vector<Mutation> mutations;
  // Moves the mutations out, so it may be used only when returning. `current` is the last stored
  // state at every call.
  auto fail = [&](Error e) { return std::unexpected(Failure{std::move(e), std::move(mutations), current}); };

  // The snapshot replaces the collection, unless it is not newer than what is stored.
  if (list.snapshot) {
    const std::uint64_t incoming = version_of(list.snapshot->version);
    // With version 7 stored, snapshots 5 and 7 are skipped and 8 replaces the collection; with
    // version 0 stored any snapshot is taken. After a skip the patches go on from the stored
    // state.
    if (current.version != 0 && incoming <= current.version) {
      log()->warn("Skipping stale snapshot for {}: incoming v{} <= persisted v{}", name, incoming, current.version);
    } else {
      struct Out {
        std::expected<ProcessedSnapshot, AppStateError> result;
        oriel_proto::SyncdSnapshot snapshot;
      };
      auto job = [snapshot = std::move(*list.snapshot), keys = lookup_over(copy_key_cache()), validate_macs,
                  name]() mutable {
        HashState fresh;
        auto r = processor::process_snapshot(snapshot, fresh, keys, validate_macs, name);
        return Out{std::move(r), std::move(snapshot)};
      };
      // Moving from the value leaves the optional engaged, so it is emptied until the job returns
      // the snapshot.
      list.snapshot.reset();
      Out out = co_await oriel_core::runtime::blocking(*runtime_, std::move(job));
      if (!out.result) co_return fail(Error(out.result.error().message()));
      store::AppStateStep step;
      step.clear_all = true;
      step.added_macs = std::move(out.result->mutation_macs);
      step.macs_version = out.result->state.version;
      // Copied rather than moved, because the state is still needed as `current` once the write
      // has succeeded.
      step.state = out.result->state;
      step.records = snapshot_records(out.snapshot, out.result->state.version);
      list.snapshot = std::move(out.snapshot);
      if (auto w = co_await backend_->apply_app_state_step(name, std::move(step)); !w)
        co_return fail(store_failure(w.error()));
      current = std::move(out.result->state);
      std::move(out.result->mutations.begin(), out.result->mutations.end(), std::back_inserter(mutations));
    }
  }

  // An empty collection starts only at a snapshot or at version 1; its MACs are cleared
  // with the first patch.
  bool genesis_clear = false;
  if (is_fresh(current)) {
    if (list.patches.empty()) {
      // Without patches no later step can carry clear_all, so the MACs are cleared directly.
      if (auto w = co_await backend_->clear_mutation_macs(name); !w) co_return fail(store_failure(w.error()));
    } else if (version_of(list.patches.front().version) == 1) {
      genesis_clear = true;
    } else {
      log()->warn("Collection {} has empty ltHash and a non-genesis first patch v{} without a snapshot; will refetch",
                  name, version_of(list.patches.front().version));
      // Handed back as a result, not a Failure: the caller must look at list.error, and the
      // patches stay in the list unapplied.
      list.error = CollectionSyncError{CollectionSyncError::Retryable{0, "empty lthash"}};
      co_return Processed{std::move(mutations), std::move(current), std::move(list)};
    }
  }

  const auto keys = copy_key_cache();
  std::vector<oriel_proto::SyncdPatch> patches = std::move(list.patches);
  // Refilled with each patch as it is stored, so an empty list also marks the first patch below.
  list.patches.clear();
  for (auto& patch : patches) {
    // Read inside the loop because a patch may replace or remove an index that the patch before it
    // has just stored.
    auto previous = co_await backend_->get_mutation_macs(name, collect_unique_index_macs(patch.mutations));
    if (!previous) co_return fail(store_failure(previous.error()));
    struct Out {
      std::expected<PatchProcessingResult, AppStateError> result;
      oriel_proto::SyncdPatch patch;
    };
    // The job works on a copy of the state, since process_patch changes it even when it fails and
    // `current` must stay at the last stored step.
    auto job = [patch = std::move(patch), state = current, keys = lookup_over(keys),
                values = std::map<Bytes, Bytes>(previous->begin(), previous->end()), validate_macs, name,
                auth = authentication_]() mutable {
      PreviousValueLookup lookup = [&values](ByteView index_mac) -> std::optional<Bytes> {
        if (index_mac.size() != 32 || values.empty()) return std::nullopt;
        auto it = values.find(Bytes(index_mac.begin(), index_mac.end()));
        if (it == values.end()) return std::nullopt;
        return it->second;
      };
      auto r = processor::process_patch(patch, state, keys, lookup, validate_macs, name, auth);
      return Out{std::move(r), std::move(patch)};
    };
    Out out = co_await oriel_core::runtime::blocking(*runtime_, std::move(job));
    if (!out.result) co_return fail(Error(out.result.error().message()));
    store::AppStateStep step;
    // True for the first patch only: with v1 and v2 in one list, clearing again at v2 would erase
    // the MACs that v1 added.
    step.clear_all = genesis_clear && list.patches.empty();
    step.removed_index_macs = std::move(out.result->removed_index_macs);
    step.added_macs = std::move(out.result->added_macs);
    step.macs_version = out.result->state.version;
    step.state = out.result->state;
    // Encoded before the patch is moved back into the list.
    step.records = patch_records(out.patch, out.result->state.version);
    if (auto w = co_await backend_->apply_app_state_step(name, std::move(step)); !w)
      co_return fail(store_failure(w.error()));
    list.patches.push_back(std::move(out.patch));
    current = std::move(out.result->state);
    std::move(out.result->mutations.begin(), out.result->mutations.end(), std::back_inserter(mutations));
  }
  // Also reached when the snapshot was skipped as stale; `current` is then still the state read at
  // the start.
  if (list.patches.empty() && list.snapshot) {
    if (auto w = co_await backend_->set_version(name, current); !w) co_return fail(store_failure(w.error()));
  }
  co_return Processed{std::move(mutations), std::move(current), std::move(list)};
}

boost::asio::awaitable<AppStateProcessor::Result> AppStateProcessor::process_one_patch_list(PatchList list,
                                                                                            FetchBlob fetch,
                                                                                            bool validate_macs) {
  std::optional<Error> fetch_error;
  if (!list.error) {
    // Runs `fetch` directly in the coroutine, not on the blocking pool, so the executing thread is
    // occupied until every blob is in.
    auto inlined = download_external_blobs(list, fetch);
    if (inlined) co_return co_await process_patch_list(std::move(list), validate_macs);
    fetch_error = std::move(inlined.error());
  }
  if (fetch_error) {
    log()->warn("External blob fetch failed for {}, will refetch: {}", debug_name(list.name), fetch_error->chain_text());
    list.error = CollectionSyncError{CollectionSyncError::Retryable{0, fetch_error->message()}};
  }
  auto stored = co_await backend_->get_version(std::string(as_str(list.name)));
  if (!stored) co_return std::unexpected(Failure{store_failure(stored.error()), {}, {}});
  // Blobs inlined before a failed fetch remain in the returned list.
  co_return Processed{{}, std::move(*stored), std::move(list)};
}

boost::asio::awaitable<std::expected<std::vector<Bytes>, Error>> AppStateProcessor::get_missing_key_ids(
    const PatchList& list) {
  std::vector<Bytes> missing;
  for (auto& id : decode::collect_key_id_refs_from_patch_list(list.snapshot, list.patches)) {
    // Asks the store and not the cache, so an expanded key still cached does not hide one the
    // store lacks. The id is kept, as it may be added to the result.
    auto key = co_await backend_->get_sync_key(id);
    if (!key) co_return std::unexpected(store_failure(key.error()));
    if (!*key) {
      missing.push_back(std::move(id));
    } else {
      // Only the key's presence matters here, so its bytes are wiped at once.
      oriel_signal::crypto::secure_zero((*key)->key_data);
    }
  }
  co_return missing;
}

boost::asio::awaitable<std::expected<std::vector<Bytes>, Error>> AppStateProcessor::missing_key_ids_after_inline(
    PatchList& list, FetchBlob fetch) {
  // Inlining comes first because external mutations may name keys the patch itself does not: a
  // patch under key A can hold records under key B.
  if (auto inlined = download_external_blobs(list, fetch); !inlined) co_return std::unexpected(inlined.error());
  co_return co_await get_missing_key_ids(list);
}

}  // namespace oriel_appstate
