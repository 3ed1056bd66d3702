/*
 * Holds identities, sessions, keys, sync state, messages, history jobs and the device record in
 * in-process containers, with nothing written to disk. The coroutines take their arguments by
 * value, lock the one mutex m_ in an inner block, touch the containers there and co_return
 * afterwards; none of them awaits anything. Helpers ending in _locked take no lock and are called
 * with m_ held, which lets single and batch calls share one write path. Sync keys and hash states
 * are kept as encoded blobs and decoded on each read, while other records are kept as structs or
 * raw bytes. The plain functions at the end plant damaged rows or inspect what was stored, going
 * around the coroutine interface.
 */
#include "oriel/testing/in_memory_backend.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "oriel_core/time.hpp"
#include "oriel_proto/codec/device.hpp"

namespace oriel::testing {

using store::StoreError;

namespace {

// Seconds are the unit of the stamps on sent messages, pending inbound messages and message
// secrets, so cutoffs passed to the expiry calls have to be in seconds too.
std::int64_t now_secs() { return oriel_core::time::now_secs(); }

// True when the address is the user text followed directly by ':' or '@'. For user "123", "123:4"
// and "123@x" match, while "1234:0" fails on the '4'. The size test rejects a bare "123" and also
// keeps the index address[user.size()] inside the string.
bool starts_with_user(const std::string& address, const std::string& user) {
  if (address.size() <= user.size() || address.compare(0, user.size(), user) != 0) return false;
  char next = address[user.size()];
  return next == ':' || next == '@';
}

}  // namespace

// ---- SignalStore ----

StoreTask<void> InMemoryBackend::put_identity(std::string address, store::IdentityKeyBytes key) {
  {
    // The inner block drops the lock before co_return, so the mutex is not held while the result
    // is handed to the awaiting code. The other coroutines here follow the same shape.
    std::lock_guard lk(m_);
    // The fixed-size key becomes a variable-length Bytes row, so the type no longer guarantees its
    // length; load_identity checks it on the way out.
    identities_[std::move(address)] = Bytes(key.begin(), key.end());
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::put_identities_batch(
    std::vector<std::pair<std::string, store::IdentityKeyBytes>> entries) {
  {
    std::lock_guard lk(m_);
    // The whole batch goes in under one lock, so no other call sees half of it. If an address
    // occurs twice, the later entry wins.
    for (auto& [a, k] : entries) identities_[std::move(a)] = Bytes(k.begin(), k.end());
  }
  co_return StoreResult<void>{};
}

// Three outcomes: a missing address is a success holding an empty optional, a 32-byte row is
// returned as a key, and a row of another length is a validation error that names the address.
StoreTask<std::optional<store::IdentityKeyBytes>> InMemoryBackend::load_identity(std::string address) {
  StoreResult<std::optional<store::IdentityKeyBytes>> out;
  {
    std::lock_guard lk(m_);
    auto it = identities_.find(address);
    if (it != identities_.end()) {
      // The copy below writes as many bytes as the row holds into a fixed-size array, so the
      // length has to be checked first. Rows of another length can arrive through
      // put_raw_identity.
      if (it->second.size() != 32) {
        out = std::unexpected(StoreError::validation(
            fmt::format("identity key for '{}' has invalid length {} (expected 32)", address, it->second.size())));
      } else {
        store::IdentityKeyBytes k{};
        std::copy(it->second.begin(), it->second.end(), k.begin());
        out = std::optional<store::IdentityKeyBytes>(k);
      }
    }
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::delete_identity(std::string address) {
  {
    std::lock_guard lk(m_);
    identities_.erase(address);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::get_session(std::string address) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = sessions_.find(address);
    // The record is copied while the lock is held, so the caller's bytes are unaffected by a later
    // put or delete of the same address.
    if (it != sessions_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::put_session(std::string address, Bytes record) {
  {
    std::lock_guard lk(m_);
    sessions_[std::move(address)] = std::move(record);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::put_sessions_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  {
    std::lock_guard lk(m_);
    for (auto& [a, r] : entries) sessions_[std::move(a)] = std::move(r);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::delete_session(std::string address) {
  {
    std::lock_guard lk(m_);
    sessions_.erase(address);
  }
  co_return StoreResult<void>{};
}

StoreTask<bool> InMemoryBackend::has_session(std::string address) {
  bool out = false;
  {
    std::lock_guard lk(m_);
    out = sessions_.contains(address);
  }
  co_return out;
}

// Answers whether a session or an identity exists for any address of the user, by a prefix scan of
// both tables that starts at lower_bound(user) and ends at the first key without that prefix.
StoreTask<bool> InMemoryBackend::has_signal_state_for_user(std::string user) {
  bool out = false;
  {
    std::lock_guard lk(m_);
    // The braced list of pointers compiles only while both tables have the same type, so changing
    // the value type of one means changing this loop.
    for (const auto* table : {&sessions_, &identities_}) {
      // Addresses of the user sort together after the user text itself.
      for (auto it = table->lower_bound(user); it != table->end() && it->first.starts_with(user); ++it) {
        // The prefix alone is too wide, and a non-match must not end the scan. For user "123", the
        // key "1234:0" sorts before "123:0" because '4' is less than ':', so the loop has to step
        // over it to reach the real match.
        if (starts_with_user(it->first, user)) out = true;
      }
    }
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::store_prekey(std::uint32_t id, Bytes record, bool uploaded) {
  {
    std::lock_guard lk(m_);
    // Replaces the whole row, flag included: storing an id again with uploaded false clears an
    // earlier uploaded mark.
    prekeys_[id] = PreKeyRow{std::move(record), uploaded};
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::store_prekeys_batch(std::vector<std::pair<std::uint32_t, Bytes>> entries,
                                                     bool uploaded) {
  {
    std::lock_guard lk(m_);
    // One flag applies to the whole batch, and a repeated id keeps the last record given.
    for (auto& [id, r] : entries) prekeys_[id] = PreKeyRow{std::move(r), uploaded};
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::load_prekey(std::uint32_t id) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = prekeys_.find(id);
    if (it != prekeys_.end()) out = it->second.record;
  }
  co_return out;
}

// Results follow the order of the requested ids. Unknown ids are left out, so the result can be
// shorter than the request and must be matched by id, not by position; an id asked for twice is
// returned twice.
StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> InMemoryBackend::load_prekeys_batch(
    std::vector<std::uint32_t> ids) {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  {
    std::lock_guard lk(m_);
    for (auto id : ids) {
      auto it = prekeys_.find(id);
      if (it != prekeys_.end()) out.emplace_back(id, it->second.record);
    }
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::mark_prekeys_uploaded(std::vector<std::uint32_t> ids) {
  {
    std::lock_guard lk(m_);
    for (auto id : ids) {
      auto it = prekeys_.find(id);
      // Looking up with find, not operator[], keeps an unknown id from creating an empty prekey
      // row. Such ids are skipped without an error.
      if (it != prekeys_.end()) it->second.uploaded = true;
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::remove_prekey(std::uint32_t id) {
  {
    std::lock_guard lk(m_);
    prekeys_.erase(id);
  }
  co_return StoreResult<void>{};
}

// The map is ordered by id, so its last key is the greatest one. An empty table gives 0, which a
// caller cannot tell apart from a table whose only id is 0. The value can go down again once the
// highest prekey is removed.
StoreTask<std::uint32_t> InMemoryBackend::get_max_prekey_id() {
  std::uint32_t out = 0;
  {
    std::lock_guard lk(m_);
    if (!prekeys_.empty()) out = prekeys_.rbegin()->first;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::store_signed_prekey(std::uint32_t id, Bytes record) {
  {
    std::lock_guard lk(m_);
    signed_prekeys_[id] = std::move(record);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::load_signed_prekey(std::uint32_t id) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = signed_prekeys_.find(id);
    if (it != signed_prekeys_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<std::vector<std::pair<std::uint32_t, Bytes>>> InMemoryBackend::load_all_signed_prekeys() {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  {
    std::lock_guard lk(m_);
    for (const auto& [id, r] : signed_prekeys_) out.emplace_back(id, r);
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::remove_signed_prekey(std::uint32_t id) {
  {
    std::lock_guard lk(m_);
    signed_prekeys_.erase(id);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::put_sender_key(std::string address, Bytes record) {
  {
    std::lock_guard lk(m_);
    sender_keys_[std::move(address)] = std::move(record);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::put_sender_keys_batch(std::vector<std::pair<std::string, Bytes>> entries) {
  {
    std::lock_guard lk(m_);
    for (auto& [a, r] : entries) sender_keys_[std::move(a)] = std::move(r);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::get_sender_key(std::string address) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = sender_keys_.find(address);
    if (it != sender_keys_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::delete_sender_key(std::string address) {
  {
    std::lock_guard lk(m_);
    sender_keys_.erase(address);
  }
  co_return StoreResult<void>{};
}

// ---- AppSyncStore ----

StoreTask<std::optional<store::AppStateSyncKey>> InMemoryBackend::get_sync_key(Bytes key_id) {
  std::optional<store::AppStateSyncKey> out;
  {
    std::lock_guard lk(m_);
    auto it = sync_keys_.find(key_id);
    if (it != sync_keys_.end()) {
      auto decoded = oriel_proto::stored::decode_app_state_sync_key(it->second);
      if (decoded) out = std::move(*decoded);  // undecodable: absent, so it is requested again
    }
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::set_sync_key(Bytes key_id, store::AppStateSyncKey key) {
  // Encoding needs no shared state, so it is done before the lock. The struct itself is not kept:
  // get_sync_key returns what survives the encode and decode round trip.
  auto blob = oriel_proto::stored::encode_app_state_sync_key(key);
  {
    std::lock_guard lk(m_);
    sync_keys_[std::move(key_id)] = std::move(blob);
  }
  co_return StoreResult<void>{};
}

// Gives a default-constructed HashState both when the collection has no row and when its blob does
// not decode. Neither case is an error, so the caller cannot tell them apart from the result.
StoreTask<store::HashState> InMemoryBackend::get_version(std::string collection) {
  store::HashState out;
  {
    std::lock_guard lk(m_);
    auto it = versions_.find(collection);
    if (it != versions_.end()) {
      auto decoded = oriel_proto::stored::decode_hash_state(it->second);
      if (decoded) out = std::move(*decoded);
    }
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::set_version(std::string collection, store::HashState state) {
  auto blob = oriel_proto::stored::encode_hash_state(state);
  {
    std::lock_guard lk(m_);
    versions_[std::move(collection)] = std::move(blob);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::put_mutation_macs(std::string collection, std::uint64_t version,
                                                   std::vector<store::AppStateMutationMAC> macs) {
  {
    std::lock_guard lk(m_);
    // The collection is copied into each key because the next entry needs it again, while the MACs
    // are moved out of the argument. An index MAC already present in the collection gets the new
    // value MAC and version.
    for (auto& m : macs) macs_[{collection, std::move(m.index_mac)}] = MacRow{std::move(m.value_mac), version};
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::get_mutation_mac(std::string collection, Bytes index_mac) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = macs_.find({collection, index_mac});
    if (it != macs_.end()) out = it->second.value_mac;
  }
  co_return out;
}

StoreTask<std::vector<std::pair<Bytes, Bytes>>> InMemoryBackend::get_mutation_macs(std::string collection,
                                                                                   std::vector<Bytes> index_macs) {
  // One entry per index MAC found, however often it was asked for, in index-MAC order.
  std::map<Bytes, Bytes> found;
  {
    std::lock_guard lk(m_);
    // Collecting into a map is what removes duplicates and sorts. Asked for b, a, b and an unknown
    // c, the call returns a and b once each. An index may be moved from here because each list
    // element is its own object.
    for (auto& idx : index_macs) {
      auto it = macs_.find({collection, idx});
      if (it != macs_.end()) found[std::move(idx)] = it->second.value_mac;
    }
  }
  // Only the values are really moved: map keys are const, so the index MACs are copied despite the
  // move iterators.
  std::vector<std::pair<Bytes, Bytes>> out(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  co_return out;
}

StoreTask<void> InMemoryBackend::delete_mutation_macs(std::string collection, std::vector<Bytes> index_macs) {
  {
    std::lock_guard lk(m_);
    for (auto& idx : index_macs) macs_.erase({collection, idx});
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::clear_mutation_macs(std::string collection) {
  {
    std::lock_guard lk(m_);
    // The key is the pair of collection and index MAC, so matching its first half drops this
    // collection's rows and leaves the others. The whole table is scanned.
    std::erase_if(macs_, [&](const auto& kv) { return kv.first.first == collection; });
  }
  co_return StoreResult<void>{};
}

// Applies MAC changes, the new hash state and the records awaiting dispatch under a single lock,
// so no other call can see the new version without its MACs or its pending records.
StoreTask<void> InMemoryBackend::apply_app_state_step(std::string collection, store::AppStateStep step) {
  // Encoded before the lock, so that nothing can fail once the first write is made.
  std::optional<Bytes> blob;
  // A step without a state leaves blob empty, and the stored version of the collection then stays
  // as it was.
  if (step.state) blob = oriel_proto::stored::encode_hash_state(*step.state);
  {
    std::lock_guard lk(m_);
    // The order matters: clear, then remove, then add. An index MAC that is both removed and added
    // in one step ends up present with its new value, and clear_all does not wipe the MACs this
    // same step brings.
    if (step.clear_all) std::erase_if(macs_, [&](const auto& kv) { return kv.first.first == collection; });
    for (auto& idx : step.removed_index_macs) macs_.erase({collection, std::move(idx)});
    // All MACs added by the step are filed under the one macs_version, not under the versions of
    // the individual records.
    for (auto& m : step.added_macs)
      macs_[{collection, std::move(m.index_mac)}] = MacRow{std::move(m.value_mac), step.macs_version};
    if (blob) versions_[collection] = std::move(*blob);
    // This creates an empty queue when the collection has none, even if the step carries no
    // records. Readers see no difference, as pending_app_state_mutations returns an empty list in
    // both cases.
    auto& pending = pending_app_state_[collection];
    for (auto& r : step.records) pending.push_back(std::move(r));
    // Keeps the queue in (version, position) order whatever order the steps come in. With (5,0)
    // and (5,1) queued, adding (4,2) gives (4,2), (5,0), (5,1). The stable sort leaves records
    // with equal pairs in order of arrival.
    std::stable_sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
      return std::pair(a.version, a.position) < std::pair(b.version, b.position);
    });
  }
  co_return StoreResult<void>{};
}

// Reading does not consume: the records are copied and come back on the next call too, until
// ack_app_state_dispatch removes them.
StoreTask<std::vector<store::PendingAppStateMutation>> InMemoryBackend::pending_app_state_mutations(
    std::string collection) {
  std::vector<store::PendingAppStateMutation> out;
  {
    std::lock_guard lk(m_);
    auto it = pending_app_state_.find(collection);
    if (it != pending_app_state_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::ack_app_state_dispatch(std::string collection, std::uint64_t up_to_version) {
  {
    std::lock_guard lk(m_);
    auto it = pending_app_state_.find(collection);
    // The bound is inclusive. With versions 3, 4 and 5 queued, acknowledging 4 leaves only 5. A
    // collection without a queue is left alone and still reports success.
    if (it != pending_app_state_.end())
      std::erase_if(it->second, [&](const auto& r) { return r.version <= up_to_version; });
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::get_latest_sync_key_id() {
  // The greatest key id in byte order whose blob decodes.
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    for (auto it = sync_keys_.rbegin(); it != sync_keys_.rend(); ++it) {
      // Uses the same decoder as get_sync_key, so an id returned here is one that call could load
      // at that moment. Damaged blobs are passed over in favour of the next lower id.
      if (oriel_proto::stored::decode_app_state_sync_key(it->second)) {
        out = it->first;
        break;
      }
    }
  }
  co_return out;
}

// ---- ProtocolStore ----

StoreTask<std::vector<std::pair<std::string, bool>>> InMemoryBackend::get_sender_key_devices(std::string group) {
  std::vector<std::pair<std::string, bool>> out;
  {
    std::lock_guard lk(m_);
    auto it = sender_key_devices_.find(group);
    if (it != sender_key_devices_.end()) out.assign(it->second.begin(), it->second.end());
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::set_sender_key_status(std::string group,
                                                       std::vector<std::pair<std::string, bool>> entries) {
  {
    std::lock_guard lk(m_);
    // Without this test, operator[] would create a group with no devices for an empty list.
    if (!entries.empty()) {
      auto& rows = sender_key_devices_[group];
      // Merges into the group: listed devices are added or get the new flag, and devices not
      // listed keep theirs. Starting from a clean group takes clear_sender_key_devices first.
      for (auto& [d, has] : entries) rows[std::move(d)] = has;
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::clear_sender_key_devices(std::string group) {
  {
    std::lock_guard lk(m_);
    sender_key_devices_.erase(group);
  }
  co_return StoreResult<void>{};
}

// Removes the given devices from each group that has them, by walking the whole table, since it is
// keyed by group and not by device.
StoreTask<void> InMemoryBackend::delete_sender_key_device_rows(std::vector<std::string> devices) {
  {
    std::lock_guard lk(m_);
    for (auto it = sender_key_devices_.begin(); it != sender_key_devices_.end();) {
      for (const auto& d : devices) it->second.erase(d);
      // A group that has lost its last device is dropped, so no empty group stays behind. The
      // iterator comes from erase or std::next because erasing invalidates the current one, which
      // is why the for header has no increment.
      it = it->second.empty() ? sender_key_devices_.erase(it) : std::next(it);
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::clear_all_sender_key_devices() {
  {
    std::lock_guard lk(m_);
    sender_key_devices_.clear();
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<store::LidPnMappingEntry>> InMemoryBackend::get_lid_mapping(std::string lid) {
  std::optional<store::LidPnMappingEntry> out;
  {
    std::lock_guard lk(m_);
    auto it = lid_mappings_.find(lid);
    if (it != lid_mappings_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<std::optional<store::LidPnMappingEntry>> InMemoryBackend::get_pn_mapping(std::string phone_number) {
  // Several LIDs may name the same number: the most recently updated one answers.
  std::optional<store::LidPnMappingEntry> out;
  {
    std::lock_guard lk(m_);
    for (const auto& [lid, e] : lid_mappings_) {
      // The table is keyed by LID, so a number is found by scanning the whole table. The
      // comparison is strict: of rows updated at 10 and 20 the second answers, while of two rows
      // both updated at 20 the first one reached is kept.
      if (e.phone_number == phone_number && (!out || e.updated_at > out->updated_at)) out = e;
    }
  }
  co_return out;
}

// Inserts or updates one mapping. The caller must already hold m_.
void InMemoryBackend::put_lid_locked(store::LidPnMappingEntry entry) {
  auto it = lid_mappings_.find(entry.lid);
  if (it == lid_mappings_.end()) {
    // The key is copied out beforehand because the entry is moved into the map in the same call.
    std::string key = entry.lid;
    lid_mappings_.emplace(std::move(key), std::move(entry));
    return;
  }
  // An existing row keeps its created_at.
  it->second.phone_number = std::move(entry.phone_number);
  it->second.learning_source = std::move(entry.learning_source);
  // Taken as given, without comparing it to the stored time, so an older value also replaces a
  // newer one. get_pn_mapping chooses between LIDs by this field.
  it->second.updated_at = entry.updated_at;
}

StoreTask<void> InMemoryBackend::put_lid_mapping(store::LidPnMappingEntry entry) {
  {
    std::lock_guard lk(m_);
    put_lid_locked(std::move(entry));
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::put_lid_mappings(std::vector<store::LidPnMappingEntry> entries) {
  {
    std::lock_guard lk(m_);
    // If a LID occurs twice in the batch, the second entry updates the row written by the first
    // and so keeps the created_at already there.
    for (auto& e : entries) put_lid_locked(std::move(e));
  }
  co_return StoreResult<void>{};
}

StoreTask<std::vector<store::LidPnMappingEntry>> InMemoryBackend::get_all_lid_mappings() {
  std::vector<store::LidPnMappingEntry> out;
  {
    std::lock_guard lk(m_);
    for (const auto& [lid, e] : lid_mappings_) out.push_back(e);
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::save_base_key(std::string address, std::string message_id, Bytes base_key) {
  {
    std::lock_guard lk(m_);
    // One base key is kept per address and message id; saving again for the same pair replaces it.
    base_keys_[{std::move(address), std::move(message_id)}] = std::move(base_key);
  }
  co_return StoreResult<void>{};
}

StoreTask<bool> InMemoryBackend::has_same_base_key(std::string address, std::string message_id, Bytes base_key) {
  bool out = false;
  {
    std::lock_guard lk(m_);
    auto it = base_keys_.find({address, message_id});
    // False covers two cases: nothing saved for this address and message id, or a saved key with
    // different bytes.
    out = it != base_keys_.end() && it->second == base_key;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::delete_base_key(std::string address, std::string message_id) {
  {
    std::lock_guard lk(m_);
    base_keys_.erase({address, message_id});
  }
  co_return StoreResult<void>{};
}

// Stores the list and lifts any mark left by break_device_list, so a fresh write makes the user
// readable again. The caller must already hold m_.
void InMemoryBackend::put_device_list_locked(store::DeviceListRecord record) {
  std::string user = record.user;
  // This has to come before the next line, which moves the user string away.
  undecodable_device_lists_.erase(user);
  device_lists_[std::move(user)] = std::move(record);
}

StoreTask<void> InMemoryBackend::update_device_list(store::DeviceListRecord record) {
  {
    std::lock_guard lk(m_);
    put_device_list_locked(std::move(record));
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::update_device_lists(std::vector<store::DeviceListRecord> records) {
  {
    std::lock_guard lk(m_);
    for (auto& r : records) put_device_list_locked(std::move(r));
  }
  co_return StoreResult<void>{};
}

// A user marked as undecodable yields a serialization error even if a device list is stored for
// them; an unknown user yields an empty optional. Both tables are read under one lock, so the mark
// and the row belong together.
StoreTask<std::optional<store::DeviceListRecord>> InMemoryBackend::get_devices(std::string user) {
  std::optional<store::DeviceListRecord> out;
  bool broken = false;
  {
    std::lock_guard lk(m_);
    broken = undecodable_device_lists_.contains(user);
    auto it = device_lists_.find(user);
    if (it != device_lists_.end()) out = it->second;
  }
  if (broken) co_return std::unexpected(StoreError::serialization(oriel_core::Error("devices_json does not decode")));
  co_return out;
}

StoreTask<void> InMemoryBackend::delete_devices(std::string user) {
  {
    std::lock_guard lk(m_);
    device_lists_.erase(user);
    // The mark has to go with the row; otherwise a deleted user would keep returning the decode
    // error instead of an empty result.
    undecodable_device_lists_.erase(user);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::delete_devices_batch(std::vector<std::string> users) {
  {
    std::lock_guard lk(m_);
    for (const auto& user : users) {
      device_lists_.erase(user);
      undecodable_device_lists_.erase(user);
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<Bytes>> InMemoryBackend::get_group_metadata(std::string group) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = group_metadata_.find(group);
    if (it != group_metadata_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::put_group_metadata(std::string group, Bytes metadata) {
  {
    std::lock_guard lk(m_);
    group_metadata_[std::move(group)] = std::move(metadata);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::delete_group_metadata(std::string group) {
  {
    std::lock_guard lk(m_);
    group_metadata_.erase(group);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<store::TcTokenEntry>> InMemoryBackend::get_tc_token(std::string jid) {
  std::optional<store::TcTokenEntry> out;
  {
    std::lock_guard lk(m_);
    auto it = tc_tokens_.find(jid);
    if (it != tc_tokens_.end()) out = it->second;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::put_tc_token(std::string jid, store::TcTokenEntry entry) {
  {
    std::lock_guard lk(m_);
    tc_tokens_[std::move(jid)] = std::move(entry);
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::delete_tc_token(std::string jid) {
  {
    std::lock_guard lk(m_);
    tc_tokens_.erase(jid);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::vector<std::string>> InMemoryBackend::get_all_tc_token_jids() {
  std::vector<std::string> out;
  {
    std::lock_guard lk(m_);
    for (const auto& [jid, e] : tc_tokens_) out.push_back(jid);
  }
  co_return out;
}

// Removes rows whose token side and sender side are both out of date, and returns how many went.
StoreTask<std::uint32_t> InMemoryBackend::delete_expired_tc_tokens(std::int64_t token_cutoff,
                                                                   std::int64_t sender_cutoff) {
  std::uint32_t n = 0;
  {
    std::lock_guard lk(m_);
    n = static_cast<std::uint32_t>(std::erase_if(tc_tokens_, [&](const auto& kv) {
      const auto& e = kv.second;
      // With token_cutoff 100 and sender_cutoff 50, a token from 90 is old, but a sender time of
      // 60 still saves the row; a sender time of 40, or none, lets it go. Both limits are strict,
      // so a token stamped exactly 100 is kept.
      bool token_old = e.token.empty() || e.token_timestamp < token_cutoff;
      // An unset sender time counts as old. A placeholder row from touch_tc_token_sender_timestamp
      // has an empty token, so its sender time alone decides how long it lives.
      bool sender_old = !e.sender_timestamp || *e.sender_timestamp < sender_cutoff;
      return token_old && sender_old;
    }));
  }
  co_return n;
}

StoreTask<void> InMemoryBackend::touch_tc_token_sender_timestamp(std::string jid, std::int64_t timestamp) {
  {
    std::lock_guard lk(m_);
    auto it = tc_tokens_.find(jid);
    if (it == tc_tokens_.end()) {
      // A placeholder row: empty token, both timestamps the given one.
      tc_tokens_.emplace(std::move(jid), store::TcTokenEntry{{}, timestamp, timestamp});
    } else {
      auto& s = it->second.sender_timestamp;
      // The sender time only moves forward: with 50 stored, 40 changes nothing and 60 replaces it.
      // An unset value takes the given one. The token and its own timestamp are not touched.
      s = s ? std::max(*s, timestamp) : timestamp;
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::store_received_tc_token(std::string jid, Bytes token, std::int64_t timestamp) {
  {
    std::lock_guard lk(m_);
    // A stored token gives way to one with an equal or later timestamp. An empty token gives way
    // regardless: after a touch at 100 the placeholder carries token time 100, and a token from 80
    // must still be accepted, which the timestamp test alone would refuse.
    auto it = tc_tokens_.find(jid);
    if (it == tc_tokens_.end()) {
      tc_tokens_.emplace(std::move(jid), store::TcTokenEntry{std::move(token), timestamp, std::nullopt});
    } else if (it->second.token.empty() || it->second.token_timestamp <= timestamp) {
      // A newer stored token is kept; the sender timestamp of an existing row stays.
      it->second.token = std::move(token);
      it->second.token_timestamp = timestamp;
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::store_sent_message(std::string chat, std::string message_id, Bytes payload) {
  auto now = now_secs();
  {
    std::lock_guard lk(m_);
    // Storing the same chat and message id again replaces the payload and restarts its age for
    // delete_expired_sent_messages.
    sent_messages_[{std::move(chat), std::move(message_id)}] = TimedRow{std::move(payload), now};
  }
  co_return StoreResult<void>{};
}

// Reads and removes in one locked step, so of several calls for the same message only one gets the
// payload and the others get an empty optional.
StoreTask<std::optional<Bytes>> InMemoryBackend::take_sent_message(std::string chat, std::string message_id) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = sent_messages_.find({chat, message_id});
    if (it != sent_messages_.end()) {
      // The payload must be moved out before the erase, which destroys the row.
      out = std::move(it->second.payload);
      sent_messages_.erase(it);
    }
  }
  co_return out;
}

StoreTask<std::uint32_t> InMemoryBackend::delete_expired_sent_messages(std::int64_t cutoff) {
  std::uint32_t n = 0;
  {
    std::lock_guard lk(m_);
    // The limit is strict: a row stamped exactly at the cutoff stays.
    n = static_cast<std::uint32_t>(
        std::erase_if(sent_messages_, [&](const auto& kv) { return kv.second.at < cutoff; }));
  }
  co_return n;
}

// Writes one pending message with the time supplied by the caller, so that a batch can share a
// single stamp. The caller must already hold m_.
void InMemoryBackend::store_pending_locked(std::string chat, std::string sender, std::string id, Bytes message,
                                           std::int64_t now) {
  // The row is identified by chat, sender and id together, so equal ids from different senders do
  // not collide. Storing the same triple again replaces the message and its time.
  pending_inbound_[Key3{std::move(chat), std::move(sender), std::move(id)}] = TimedRow{std::move(message), now};
}

StoreTask<void> InMemoryBackend::store_pending_inbound(std::string chat, std::string sender, std::string id,
                                                       Bytes message) {
  auto now = now_secs();
  {
    std::lock_guard lk(m_);
    store_pending_locked(std::move(chat), std::move(sender), std::move(id), std::move(message), now);
  }
  co_return StoreResult<void>{};
}

// Unlike take_sent_message this leaves the row in place; it goes only by an explicit delete or by
// expiry.
StoreTask<std::optional<Bytes>> InMemoryBackend::get_pending_inbound(std::string chat, std::string sender,
                                                                     std::string id) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = pending_inbound_.find(Key3{chat, sender, id});
    if (it != pending_inbound_.end()) out = it->second.payload;
  }
  co_return out;
}

StoreTask<void> InMemoryBackend::delete_pending_inbound(std::string chat, std::string sender, std::string id) {
  {
    std::lock_guard lk(m_);
    pending_inbound_.erase(Key3{chat, sender, id});
  }
  co_return StoreResult<void>{};
}

StoreTask<std::uint32_t> InMemoryBackend::delete_expired_pending_inbound(std::int64_t cutoff) {
  std::uint32_t n = 0;
  {
    std::lock_guard lk(m_);
    n = static_cast<std::uint32_t>(
        std::erase_if(pending_inbound_, [&](const auto& kv) { return kv.second.at < cutoff; }));
  }
  co_return n;
}

StoreTask<void> InMemoryBackend::store_pending_inbound_batch(std::vector<store::PendingInboundRow> rows) {
  // The clock is read once, so the rows of a batch carry the same time and pass an expiry cutoff
  // together.
  auto now = now_secs();
  {
    std::lock_guard lk(m_);
    for (auto& r : rows) {
      store_pending_locked(std::move(r.chat), std::move(r.sender), std::move(r.id), std::move(r.message), now);
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::delete_pending_inbound_batch(std::vector<store::PendingInboundKey> keys) {
  {
    std::lock_guard lk(m_);
    for (auto& k : keys) pending_inbound_.erase(Key3{k.chat, k.sender, k.id});
  }
  co_return StoreResult<void>{};
}

// ---- MsgSecretStore ----

void InMemoryBackend::put_secret_locked(Key3 key, Bytes secret, std::int64_t expires_at, std::int64_t message_ts,
                                        std::int64_t now) {
  // A new key stores the given values unchanged. For an existing key the secret and creation time
  // are replaced, while the expiry and message time are settled by the merge functions from the
  // old and new values. The caller must already hold m_.
  auto it = msg_secrets_.find(key);
  if (it == msg_secrets_.end()) {
    msg_secrets_.emplace(std::move(key), SecretRow{std::move(secret), now, expires_at, message_ts});
    return;
  }
  auto& row = it->second;
  row.secret = std::move(secret);
  row.created_at = now;
  // Both merges read the old value from the row, so the assignments must not be replaced by plain
  // overwrites: a second write could then lose the expiry settled by the first.
  row.expires_at = store::merge_msg_secret_expiry(row.expires_at, expires_at);
  row.message_ts = store::merge_msg_secret_message_ts(row.message_ts, message_ts);
}

std::uint64_t InMemoryBackend::put_secrets_locked(std::vector<store::MsgSecretEntry> entries) {
  auto now = now_secs();
  for (auto& e : entries) {
    // An entry without a chat or sender is filed under an empty string in that place, so a lookup
    // has to pass an empty string there to find it.
    Key3 key{e.chat ? *e.chat : std::string(), e.sender ? *e.sender : std::string(), std::move(e.msg_id)};
    put_secret_locked(std::move(key), Bytes(e.secret.span().begin(), e.secret.span().end()), e.expires_at,
                      e.message_ts, now);
  }
  // Counts the entries processed, not the rows created: two entries with the same key give 2 but
  // leave one row. The size is still right here because only members of the elements were moved
  // from, not the vector.
  return entries.size();
}

StoreTask<void> InMemoryBackend::put_msg_secret(std::string chat, std::string sender, Bytes secret,
                                                std::string message_id) {
  // Never expires, no message time.
  auto now = now_secs();
  {
    std::lock_guard lk(m_);
    // The zeros are stored as they are only for a new key; on an existing row they go through the
    // merge functions like other values.
    put_secret_locked(Key3{std::move(chat), std::move(sender), std::move(message_id)}, std::move(secret), 0, 0, now);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::uint64_t> InMemoryBackend::put_msg_secrets(std::vector<store::MsgSecretEntry> entries) {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(m_);
    n = put_secrets_locked(std::move(entries));
  }
  co_return n;
}

StoreTask<std::optional<Bytes>> InMemoryBackend::get_msg_secret(std::string chat, std::string sender,
                                                                std::string message_id) {
  std::optional<Bytes> out;
  {
    std::lock_guard lk(m_);
    auto it = msg_secrets_.find(Key3{chat, sender, message_id});
    if (it != msg_secrets_.end()) out = it->second.secret;
  }
  co_return out;
}

StoreTask<std::optional<std::pair<Bytes, std::int64_t>>> InMemoryBackend::get_msg_secret_with_ts(
    std::string chat, std::string sender, std::string message_id) {
  std::optional<std::pair<Bytes, std::int64_t>> out;
  {
    std::lock_guard lk(m_);
    auto it = msg_secrets_.find(Key3{chat, sender, message_id});
    // The time is returned as stored, so a row first written by put_msg_secret and not updated
    // since reports 0.
    if (it != msg_secrets_.end()) out.emplace(it->second.secret, it->second.message_ts);
  }
  co_return out;
}

StoreTask<std::uint32_t> InMemoryBackend::delete_expired_msg_secrets(std::int64_t now) {
  std::uint32_t n = 0;
  {
    std::lock_guard lk(m_);
    // An expiry of 0 means the row is kept for good, so it has to be tested before the comparison,
    // which 0 would otherwise pass. The limit is inclusive here: a secret expiring at 100 is
    // removed when now is 100.
    n = static_cast<std::uint32_t>(std::erase_if(
        msg_secrets_, [&](const auto& kv) { return kv.second.expires_at != 0 && kv.second.expires_at <= now; }));
  }
  co_return n;
}

// ---- HistorySyncStore ----

StoreTask<bool> InMemoryBackend::put_pending_history_sync(store::PendingHistorySync row) {
  // True only if the row was added. If the id is already pending, the stored row stays untouched,
  // with its attempts and receipt state, and the result is false.
  bool stored = false;
  {
    std::lock_guard lk(m_);
    // A separate copy of the id is needed because the row that holds it is moved in the same call.
    std::string id = row.id;
    stored = pending_history_.try_emplace(std::move(id), std::move(row)).second;
  }
  co_return stored;
}

StoreTask<std::optional<store::PendingHistorySync>> InMemoryBackend::get_pending_history_sync(std::string id) {
  std::optional<store::PendingHistorySync> out;
  {
    std::lock_guard lk(m_);
    if (auto it = pending_history_.find(id); it != pending_history_.end()) out = it->second;
  }
  co_return out;
}

// Lists the ids from the earliest accepted_at to the latest. Time and id are copied as pairs under
// the lock and sorted after it is released.
StoreTask<std::vector<std::string>> InMemoryBackend::pending_history_sync_ids() {
  std::vector<std::pair<std::int64_t, std::string>> order;
  {
    std::lock_guard lk(m_);
    for (const auto& [id, row] : pending_history_) order.emplace_back(row.accepted_at, id);
  }
  // Pairs compare by time first and then by id, so ties have a fixed order: (20,a), (10,c), (10,b)
  // comes out as b, c, a.
  std::sort(order.begin(), order.end());
  std::vector<std::string> out;
  out.reserve(order.size());
  for (auto& [at, id] : order) out.push_back(std::move(id));
  co_return out;
}

StoreTask<void> InMemoryBackend::update_pending_history_sync(std::string id, std::uint32_t attempts,
                                                             bool receipt_sent, std::int64_t refused_at) {
  {
    std::lock_guard lk(m_);
    // An unknown id is ignored and still reports success, so an update that arrives after the row
    // was deleted does not bring it back.
    if (auto it = pending_history_.find(id); it != pending_history_.end()) {
      it->second.attempts = attempts;
      it->second.receipt_sent = receipt_sent;
      it->second.refused_at = refused_at;
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<void> InMemoryBackend::delete_pending_history_sync(std::string id) {
  {
    std::lock_guard lk(m_);
    pending_history_.erase(id);
  }
  co_return StoreResult<void>{};
}

StoreTask<std::uint64_t> InMemoryBackend::count_pending_history_syncs() {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(m_);
    n = pending_history_.size();
  }
  co_return n;
}

// Moves a job from pending to applied under one lock, so no other call finds it in neither place
// or in both. It also works for an id that was not pending.
StoreTask<void> InMemoryBackend::mark_history_sync_applied(store::AppliedHistorySync record, std::uint32_t keep) {
  {
    std::lock_guard lk(m_);
    pending_history_.erase(record.id);
    // An earlier record with the same id is dropped first, so the list holds one per id and a
    // repeat does not use up another place under keep. This and the erase above read record.id, so
    // they must precede the move below.
    std::erase_if(applied_history_, [&](const store::AppliedHistorySync& r) { return r.id == record.id; });
    applied_history_.push_back(std::move(record));
    // Sorting oldest first puts the records to discard at the front. A record with an old
    // applied_at can therefore be trimmed by the very call that added it.
    std::stable_sort(applied_history_.begin(), applied_history_.end(),
                     [](const auto& a, const auto& b) { return a.applied_at < b.applied_at; });
    // With 5 records and keep 3, the 2 oldest are erased; keep 0 empties the list. The test also
    // guards the unsigned subtraction, which would wrap if there were fewer records than keep.
    if (applied_history_.size() > keep) {
      applied_history_.erase(applied_history_.begin(),
                             applied_history_.begin() + static_cast<std::ptrdiff_t>(applied_history_.size() - keep));
    }
  }
  co_return StoreResult<void>{};
}

StoreTask<bool> InMemoryBackend::history_sync_applied(std::string id, Bytes file_sha256) {
  bool found = false;
  {
    std::lock_guard lk(m_);
    // Matches on either the id or the file hash, so the same file under a new id is recognised. An
    // empty hash is left out of the comparison; otherwise it would match any record stored without
    // one.
    found = std::any_of(applied_history_.begin(), applied_history_.end(), [&](const store::AppliedHistorySync& r) {
      return r.id == id || (!file_sha256.empty() && r.file_sha256 == file_sha256);
    });
  }
  co_return found;
}

StoreTask<std::uint32_t> InMemoryBackend::delete_applied_history_syncs_before(std::int64_t cutoff) {
  std::uint32_t n = 0;
  {
    std::lock_guard lk(m_);
    // Strictly older records go; one applied exactly at the cutoff stays.
    n = static_cast<std::uint32_t>(
        std::erase_if(applied_history_, [&](const store::AppliedHistorySync& r) { return r.applied_at < cutoff; }));
  }
  co_return n;
}

// ---- DeviceStore ----

StoreTask<void> InMemoryBackend::save(std::shared_ptr<const store::Device> device) {
  {
    std::lock_guard lk(m_);
    // Stores a copy, so later changes to the caller's shared device do not reach the store. The
    // pointer is dereferenced unchecked and must not be null.
    device_ = *device;
    // Counts only calls to save: create and set_stored_device also change the device but leave the
    // counter alone.
    ++device_saves_;
  }
  co_return StoreResult<void>{};
}

StoreTask<std::optional<store::Device>> InMemoryBackend::load() {
  std::optional<store::Device> out;
  {
    std::lock_guard lk(m_);
    // The resets below act on this copy, so the stored device keeps its own values and
    // stored_device still shows them.
    out = device_;
  }
  if (out) {
    // Fields that are not stored come back as a load sets them.
    out->client_profile = store::ClientProfile::web();
    // The default comes from a temporary, default-constructed Device.
    out->device_props = store::Device().device_props;
    out->nct_salt_synced = false;
  }
  co_return out;
}

StoreTask<bool> InMemoryBackend::exists() {
  bool out = false;
  {
    std::lock_guard lk(m_);
    out = device_.has_value();
  }
  co_return out;
}

// Replaces any device already stored with a fresh one. The new device is built before the lock is
// taken.
StoreTask<std::int32_t> InMemoryBackend::create() {
  auto fresh = store::Device::create();
  std::int32_t id = 0;
  {
    std::lock_guard lk(m_);
    device_ = std::move(fresh);
    // Taken and advanced under the lock, so concurrent calls get different ids. The id is only
    // returned; it is not written into the device here.
    id = next_device_id_++;
  }
  co_return id;
}

// Records only the name. The unnamed second argument is ignored and no data is copied.
StoreTask<void> InMemoryBackend::snapshot_db(std::string name, std::optional<Bytes>) {
  {
    std::lock_guard lk(m_);
    snapshots_.push_back(std::move(name));
  }
  co_return StoreResult<void>{};
}

// Returns a default report without measuring anything, so it needs no lock.
StoreTask<store::StorageResourceReport> InMemoryBackend::resource_report() { co_return store::StorageResourceReport{}; }

// ---- Test seams ----

void InMemoryBackend::put_raw_hash_state(const std::string& collection, Bytes blob) {
  std::lock_guard lk(m_);
  // Goes around the encoder, so a blob that does not decode can be planted; get_version then
  // answers with a default state.
  versions_[collection] = std::move(blob);
}

// Makes get_devices fail for this user. A stored list stays in place but is hidden until an update
// replaces it or a delete removes both the list and the mark.
void InMemoryBackend::break_device_list(const std::string& user) {
  std::lock_guard lk(m_);
  undecodable_device_lists_.insert(user);
}

void InMemoryBackend::put_raw_identity(const std::string& address, Bytes key) {
  std::lock_guard lk(m_);
  // The length is not checked, which is how a row that load_identity rejects can be set up.
  identities_[address] = std::move(key);
}

// Returns the device exactly as stored, without the field resets that load makes, so a test can
// see what save really received.
std::optional<store::Device> InMemoryBackend::stored_device() const {
  std::lock_guard lk(m_);
  return device_;
}

void InMemoryBackend::set_stored_device(std::optional<store::Device> device) {
  std::lock_guard lk(m_);
  // Passing an empty optional removes the device, after which exists returns false and load gives
  // nothing.
  device_ = std::move(device);
}

std::uint64_t InMemoryBackend::device_saves() const {
  std::lock_guard lk(m_);
  return device_saves_;
}

// Names come in the order of the snapshot_db calls, repeats included.
std::vector<std::string> InMemoryBackend::snapshot_names() const {
  std::lock_guard lk(m_);
  return snapshots_;
}

}  // namespace oriel::testing
