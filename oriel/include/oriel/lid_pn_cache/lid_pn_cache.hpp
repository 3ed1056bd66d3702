#pragma once

// LidPnCache: the client's view of every LID / phone-number pair it knows. For a phone
// number it answers the current LID (the pair with the latest `created_at`, a tie going
// to the one added last), for a LID its phone number (the pair added last for that LID).
// It also remembers which pairs are known to be in the store (the persisted marks), maps
// the 24-bit contact-notification hash of a user to its LID, carries the mutation lock
// that every LID-PN writer holds for its read-decide-write sequence, and records every
// write in the attached device topology.
//
// The cache never touches the store and never reports an error: with an external cache
// store, failures are logged by the typed caches and read as misses.
//
// Threads: any task on any thread; readers take no lock of their own beyond the member
// caches' (a reader beside add_guarded may see the LID index updated and the phone-number
// index not yet). Lock order: the mutation lock before the registry lock; the topology's
// log mutex is taken inside add_guarded. Lifetimes: the cache must outlive the awaitables
// of its operations and every MutationGuard.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "oriel/cache_store/typed_cache.hpp"
#include "oriel/device_topology/device_topology.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/types/lid_pn.hpp"

namespace oriel::lid_pn_cache {

using oriel::portable_cache::SharedString;
using oriel_core::types::lid_pn::LearningSource;
using oriel_core::types::lid_pn::LidPnEntry;
using SharedEntry = std::shared_ptr<const LidPnEntry>;

struct LidPnRecordOutcome {
  enum class Kind : std::uint8_t {
    Unchanged,       // nothing stored, nothing to persist
    Recorded,        // `entry` is in the cache; `migrate`: move the number's state to the LID
    NeedsReconcile,  // refused; ask the server for the number's LID
  };
  Kind kind = Kind::Unchanged;
  std::optional<LidPnEntry> entry;
  bool migrate = false;

  static LidPnRecordOutcome unchanged() { return {}; }
  static LidPnRecordOutcome needs_reconcile() { return {Kind::NeedsReconcile, std::nullopt, false}; }
  static LidPnRecordOutcome recorded(LidPnEntry e, bool migrate) { return {Kind::Recorded, std::move(e), migrate}; }
};

class LidPnCache {
 public:
  // Proof that the holder has the mutation lock; releases it when destroyed. Only
  // lock_mutation makes one, so add_guarded can only run under the lock.
  class MutationGuard {
   public:
    MutationGuard(MutationGuard&&) noexcept = default;
    MutationGuard& operator=(MutationGuard&&) noexcept = default;
    void unlock() { guard_.unlock(); }

   private:
    friend class LidPnCache;
    explicit MutationGuard(oriel_core::sync::Mutex::Guard g) : guard_(std::move(g)) {}
    oriel_core::sync::Mutex::Guard guard_;
  };

  using EntryIndex = cache_store::TypedCache<SharedString, SharedEntry>;

  // With `store`: both indexes live in it under "lid_pn_by_lid" and "lid_pn_by_pn", the
  // config's time limit as the ttl of every write. Without: in memory with the config's
  // capacity and its time limit as time to idle. The persisted marks and the contact-hash
  // index are always in memory, sized the same way.
  static std::shared_ptr<LidPnCache> with_config(
      const cache_config::CacheEntryConfig& config, std::shared_ptr<cache_store::CacheStore> store,
      oriel_core::Duration call_timeout = cache_store::kDefaultStoreCallTimeout);

  // Keeps the first topology it is given; later calls change nothing. Until then writes
  // record no change.
  void attach_topology(std::shared_ptr<device_topology::DeviceTopology> topology);
  device_topology::DeviceTopology* topology() const { return topology_raw_.load(std::memory_order_acquire); }

  // Completes with the mutation lock. Cancelled while waiting: holds nothing.
  boost::asio::awaitable<MutationGuard> lock_mutation();

  // With the lock held: the LID index takes the entry always, the phone-number index when
  // it has no entry for the number or one not newer (`created_at` <=); the contact-hash
  // index follows; then one topology change (LID, phone number) on every call. `entry`
  // is copied before the first suspension.
  boost::asio::awaitable<void> add_guarded(const LidPnEntry& entry, const MutationGuard& guard);
  // add_guarded under a lock of its own.
  boost::asio::awaitable<void> add(LidPnEntry entry);

  // Start-up load of the stored pairs, in order, under the lock: each is added, and marked
  // persisted when it is then the current pair of its phone number. Logs the count and
  // the time taken at debug level.
  boost::asio::awaitable<void> warm_up(std::vector<LidPnEntry> entries);

  boost::asio::awaitable<std::optional<std::string>> get_current_lid(std::string_view phone) const;
  boost::asio::awaitable<std::optional<std::string>> get_phone_number(std::string_view lid) const;
  boost::asio::awaitable<std::optional<LidPnEntry>> get_entry_by_lid(std::string_view lid) const;
  boost::asio::awaitable<std::optional<LidPnEntry>> get_entry_by_phone(std::string_view phone) const;
  boost::asio::awaitable<std::optional<std::string>> get_lid_by_contact_hash(std::uint32_t key) const;
  // get_phone_number and get_current_lid for every key, in order; in memory the index is
  // read under one hold of its lock. `keys` must stay alive until the awaitable completes.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> get_phone_numbers(
      std::span<const std::string_view> lids) const;
  boost::asio::awaitable<std::vector<std::optional<std::string>>> get_current_lids(
      std::span<const std::string_view> phones) const;

  // Whether `lid` is the LID marked as stored for `phone`.
  boost::asio::awaitable<bool> is_persisted(std::string_view phone, std::string_view lid) const;
  boost::asio::awaitable<void> mark_persisted(std::string_view phone, std::string_view lid) const;
  // True only when the pair is marked persisted, is the current pair of `phone`, and is
  // the pair of `lid` (tested in this order): learning it again changes nothing.
  boost::asio::awaitable<bool> can_skip_relearn(std::string_view lid, std::string_view phone) const;
  // can_skip_relearn for every (lid, phone), in order, each of the three caches read once
  // for the whole batch. `pairs` must stay alive until the awaitable completes.
  boost::asio::awaitable<std::vector<bool>> can_skip_relearn_many(
      std::span<const std::pair<std::string_view, std::string_view>> pairs) const;

  // The recording rule, with the lock held (see record_lid_pn_in_memory_guarded). The
  // known-and-stored case reads the three caches directly, so relearning a stored pair
  // costs three lookups and, in memory, no allocation.
  boost::asio::awaitable<LidPnRecordOutcome> record_guarded(std::string lid, std::string phone, LearningSource source,
                                                            const MutationGuard& guard);

  // The contact-hash key of a user text.
  static std::uint32_t contact_hash_key(std::string_view user);

 private:
  // An index read without a coroutine of its own (in memory straight from the cache).
  // `key` must stay alive until the awaitable completes.
  boost::asio::awaitable<std::optional<SharedEntry>> index_get(const EntryIndex& index, std::string_view key) const;
  // index_get for every key, in order (in memory under one hold of the index's lock).
  boost::asio::awaitable<std::vector<std::optional<SharedEntry>>> index_get_many(
      const EntryIndex& index, std::span<const std::string_view> keys) const;

  LidPnCache(EntryIndex by_lid, EntryIndex by_pn, portable_cache::PortableCache<std::uint32_t, SharedString> by_hash,
             portable_cache::PortableCache<SharedString, SharedString> persisted);

  EntryIndex by_lid_;
  EntryIndex by_pn_;
  portable_cache::PortableCache<std::uint32_t, SharedString> by_hash_;
  portable_cache::PortableCache<SharedString, SharedString> persisted_;
  oriel_core::sync::Mutex mutation_;
  std::mutex topology_set_;
  std::shared_ptr<device_topology::DeviceTopology> topology_;
  std::atomic<device_topology::DeviceTopology*> topology_raw_{nullptr};
};

using MutationGuard = LidPnCache::MutationGuard;

}  // namespace oriel::lid_pn_cache
