#pragma once

// Learning LID / phone-number pairs: the one recording rule every learner goes through,
// the batch form, the conversions between entries and stored rows, the store side of the
// cache (start-up warm-up, store fallback, batch write), and the pairs of a LID migration
// mapping sync. These take their collaborators (the cache, the store) as arguments; the
// client adds what needs its runtime, its server queries and its Signal state.
//
// Coroutines here keep what they are given (shared handles, owned texts); a guard passed
// by reference must be held by the caller until the awaitable completes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/lid_pn_cache/lid_pn_cache.hpp"
#include "oriel/store/records.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::lid_pn_cache {

// ---- Stored rows ----

// A stored row as an entry: the texts taken over, a source text that is no wire string
// read as Other, `updated_at` dropped.
LidPnEntry mapping_to_entry(store::LidPnMappingEntry row);
// The row written for an entry: its texts, time and source's wire string, and
// `updated_at` equal to `created_at`.
store::LidPnMappingEntry entry_to_mapping(const LidPnEntry& entry);
// One row per entry, in order.
std::vector<store::LidPnMappingEntry> entries_to_mappings(std::vector<LidPnEntry> entries);

// ---- The recording rule ----

// A learned pair. Pairs always travel with named fields.
struct LidPnPair {
  std::string lid;
  std::string pn;
  friend bool operator==(const LidPnPair&, const LidPnPair&) = default;
};

// With the mutation lock held: decides against the cache whether (lid, phone) is known and
// stored (Unchanged), already current (added again with its own time and source; migrate
// when not marked persisted), refused (a weak source re-binding a LID that has a number),
// or new (added with the wall clock in seconds, or 0 for a backdated source; migrate when
// the number had no LID). Writes nothing to the store, logs nothing.
boost::asio::awaitable<LidPnRecordOutcome> record_lid_pn_in_memory_guarded(std::shared_ptr<LidPnCache> cache,
                                                                           std::string lid, std::string phone,
                                                                           LearningSource source,
                                                                           const MutationGuard& guard);
// The same under a lock of its own, released before it returns.
boost::asio::awaitable<LidPnRecordOutcome> record_lid_pn_in_memory(std::shared_ptr<LidPnCache> cache, std::string lid,
                                                                   std::string phone, LearningSource source);

// What recording a list gave: the recorded entries with their migrate flags (same order),
// and the refused phone numbers.
struct LidPnBatchRecord {
  std::vector<LidPnEntry> entries;
  std::vector<bool> migrate_flags;
  std::vector<std::string> reconcile_phones;
};

// With the mutation lock held: drops the pairs with an empty LID or phone number,
// collapses the list by phone number (a later pair's LID wins) and records each remaining
// pair, in no defined order.
boost::asio::awaitable<LidPnBatchRecord> record_lid_pn_batch_in_memory_guarded(std::shared_ptr<LidPnCache> cache,
                                                                               std::vector<LidPnPair> pairs,
                                                                               LearningSource source,
                                                                               const MutationGuard& guard);
boost::asio::awaitable<LidPnBatchRecord> record_lid_pn_batch_in_memory(std::shared_ptr<LidPnCache> cache,
                                                                       std::vector<LidPnPair> pairs,
                                                                       LearningSource source);

// The pair a received message teaches: a LID (or hosted LID) sender with a phone-number
// (or hosted) alternate is peer_lid_message, the reverse peer_pn_message; anything else
// (no alternate, both on one side, another server, an empty user) teaches nothing.
struct LearnedPair {
  LidPnPair pair;
  LearningSource source;
};
std::optional<LearnedPair> fast_learning_pair(const oriel_binary::Jid& sender,
                                              const std::optional<oriel_binary::Jid>& alternate);

// ---- The store side ----

// Writes every entry with one store call and then marks each row persisted, in order.
// A store failure marks nothing and fails with "persisting LID-PN mapping batch: {}".
boost::asio::awaitable<std::expected<std::vector<store::LidPnMappingEntry>, oriel_core::Error>> persist_lid_pn_batch(
    std::shared_ptr<LidPnCache> cache, std::shared_ptr<store::ProtocolStore> backend, std::vector<LidPnEntry> entries);

// Writes one pair and marks it persisted; a store failure marks nothing and fails with
// "persisting LID-PN mapping: {}".
boost::asio::awaitable<std::expected<void, oriel_core::Error>> persist_lid_pn(std::shared_ptr<LidPnCache> cache,
                                                                              std::shared_ptr<store::ProtocolStore> backend,
                                                                              LidPnEntry entry);

// Start-up load: every stored pair, in the store's order, through LidPnCache::warm_up.
// An empty store logs "LID-PN cache warm-up: no entries found in storage" (debug) and
// takes no lock. A store error is returned and leaves the cache as it was.
boost::asio::awaitable<std::expected<void, store::StoreError>> warm_up_lid_pn_cache(
    std::shared_ptr<LidPnCache> cache, std::shared_ptr<store::ProtocolStore> backend);

// The entry of a LID or phone-number JID: from the cache, else from the store (then added
// to the cache). Any other server answers none without a lookup.
boost::asio::awaitable<std::expected<std::optional<LidPnEntry>, store::StoreError>> get_lid_pn_entry_by_user(
    std::shared_ptr<LidPnCache> cache, std::shared_ptr<store::ProtocolStore> backend, oriel_binary::Jid jid);

// ---- LID migration mapping sync ----

// The pairs of a mapping sync payload, in payload order: the latest LID when present and
// not 0, else the assigned one; numbers in decimal. A mapping with a zero number is logged
// at warn level and skipped; no payload or undecodable bytes are logged and give none.
std::optional<std::vector<LidPnPair>> migration_sync_pairs(const std::optional<std::vector<std::uint8_t>>& payload);

}  // namespace oriel::lid_pn_cache
