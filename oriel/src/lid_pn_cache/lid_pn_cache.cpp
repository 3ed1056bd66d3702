#include "oriel/lid_pn_cache/lid_pn_cache.hpp"

#include "oriel_core/log.hpp"
#include "oriel_core/text/duration_format.hpp"
#include "oriel_core/time.hpp"
#include "oriel_signal/crypto/hkdf.hpp"

namespace oriel::lid_pn_cache {

namespace {

using oriel::cache_config::TimeLimitUse;
using oriel::cache_config::build_entry_cache;

// An entry whose texts are set (an entry made without them gets empty texts).
SharedEntry shared_entry(const LidPnEntry& entry) {
  if (entry.lid && entry.phone_number) return std::make_shared<const LidPnEntry>(entry);
  return std::make_shared<const LidPnEntry>(LidPnEntry::with_timestamp(entry.lid_view(), entry.phone_view(),
                                                                       entry.created_at, entry.learning_source));
}

}  // namespace

LidPnCache::LidPnCache(EntryIndex by_lid, EntryIndex by_pn,
                       portable_cache::PortableCache<std::uint32_t, SharedString> by_hash,
                       portable_cache::PortableCache<SharedString, SharedString> persisted)
    : by_lid_(std::move(by_lid)),
      by_pn_(std::move(by_pn)),
      by_hash_(std::move(by_hash)),
      persisted_(std::move(persisted)) {}

std::shared_ptr<LidPnCache> LidPnCache::with_config(const cache_config::CacheEntryConfig& config,
                                                    std::shared_ptr<cache_store::CacheStore> store,
                                                    oriel_core::Duration call_timeout) {
  auto index = [&](const char* ns) {
    return cache_config::build_typed_cache<SharedString, SharedEntry>(config, TimeLimitUse::TimeToIdle, store, ns,
                                                                      call_timeout);
  };
  return std::shared_ptr<LidPnCache>(
      new LidPnCache(index(cache_config::kLidPnByLidNamespace), index(cache_config::kLidPnByPnNamespace),
                     build_entry_cache<std::uint32_t, SharedString>(config, TimeLimitUse::TimeToIdle),
                     build_entry_cache<SharedString, SharedString>(config, TimeLimitUse::TimeToIdle)));
}

void LidPnCache::attach_topology(std::shared_ptr<device_topology::DeviceTopology> topology) {
  std::lock_guard lock(topology_set_);
  if (topology_ || !topology) return;
  topology_ = std::move(topology);
  topology_raw_.store(topology_.get(), std::memory_order_release);
}

boost::asio::awaitable<LidPnCache::MutationGuard> LidPnCache::lock_mutation() {
  auto g = co_await mutation_.lock();
  co_return MutationGuard(std::move(g));
}

boost::asio::awaitable<void> LidPnCache::add_guarded(const LidPnEntry& entry, const MutationGuard&) {
  SharedEntry e = shared_entry(entry);
  auto existing = co_await by_pn_.get(e->phone_view());
  const bool take_phone = !existing || (*existing)->created_at <= e->created_at;
  co_await by_lid_.insert(e->lid, e);
  co_await by_hash_.insert(contact_hash_key(e->lid_view()), e->lid);
  if (take_phone) {
    co_await by_hash_.insert(contact_hash_key(e->phone_view()), e->lid);
    co_await by_pn_.insert(e->phone_number, e);
  }
  if (auto* t = topology()) t->record_change({e->lid_view(), e->phone_view()});
}

boost::asio::awaitable<void> LidPnCache::add(LidPnEntry entry) {
  auto guard = co_await lock_mutation();
  co_await add_guarded(entry, guard);
}

boost::asio::awaitable<void> LidPnCache::warm_up(std::vector<LidPnEntry> entries) {
  const oriel_core::time::Instant start = oriel_core::time::Instant::now();
  auto guard = co_await lock_mutation();
  std::size_t count = 0;
  for (const auto& entry : entries) {
    co_await add_guarded(entry, guard);
    auto current = co_await by_pn_.get(entry.phone_view());
    if (current && (*current)->lid_view() == entry.lid_view()) {
      co_await mark_persisted(entry.phone_view(), entry.lid_view());
    }
    ++count;
  }
  oriel_core::log::logger("oriel::lid_pn_cache")
      ->debug("LID-PN cache warmed up with {} entries in {}", count,
              oriel_core::text::debug_duration(oriel_core::time::Instant::now().saturating_duration_since(start)));
}

boost::asio::awaitable<std::optional<std::string>> LidPnCache::get_current_lid(std::string_view phone) const {
  auto hit = co_await index_get(by_pn_, phone);
  if (!hit) co_return std::nullopt;
  co_return std::string((*hit)->lid_view());
}

boost::asio::awaitable<std::optional<std::string>> LidPnCache::get_phone_number(std::string_view lid) const {
  auto hit = co_await index_get(by_lid_, lid);
  if (!hit) co_return std::nullopt;
  co_return std::string((*hit)->phone_view());
}

boost::asio::awaitable<std::optional<LidPnEntry>> LidPnCache::get_entry_by_lid(std::string_view lid) const {
  auto hit = co_await by_lid_.get(lid);
  if (!hit) co_return std::nullopt;
  co_return **hit;
}

boost::asio::awaitable<std::optional<LidPnEntry>> LidPnCache::get_entry_by_phone(std::string_view phone) const {
  auto hit = co_await by_pn_.get(phone);
  if (!hit) co_return std::nullopt;
  co_return **hit;
}

boost::asio::awaitable<std::optional<std::string>> LidPnCache::get_lid_by_contact_hash(std::uint32_t key) const {
  auto hit = co_await by_hash_.get(key);
  if (!hit || !*hit) co_return std::nullopt;
  co_return std::string(**hit);
}

namespace {

// The other text of each entry found, in order.
template <class Text>
std::vector<std::optional<std::string>> texts_of(const std::vector<std::optional<SharedEntry>>& hits, Text text) {
  std::vector<std::optional<std::string>> out(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i]) out[i].emplace(text(**hits[i]));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::vector<std::optional<std::string>>> LidPnCache::get_phone_numbers(
    std::span<const std::string_view> lids) const {
  auto hits = co_await index_get_many(by_lid_, lids);
  co_return texts_of(hits, [](const LidPnEntry& e) { return e.phone_view(); });
}

boost::asio::awaitable<std::vector<std::optional<std::string>>> LidPnCache::get_current_lids(
    std::span<const std::string_view> phones) const {
  auto hits = co_await index_get_many(by_pn_, phones);
  co_return texts_of(hits, [](const LidPnEntry& e) { return e.lid_view(); });
}

boost::asio::awaitable<bool> LidPnCache::is_persisted(std::string_view phone, std::string_view lid) const {
  auto hit = co_await persisted_.get(phone);
  co_return hit && *hit && **hit == lid;
}

boost::asio::awaitable<void> LidPnCache::mark_persisted(std::string_view phone, std::string_view lid) const {
  co_await persisted_.insert(portable_cache::make_shared_string(phone), portable_cache::make_shared_string(lid));
}

boost::asio::awaitable<std::optional<SharedEntry>> LidPnCache::index_get(const EntryIndex& index,
                                                                         std::string_view key) const {
  if (auto* mem = index.memory()) return mem->get(key);
  return index.get(key);
}

boost::asio::awaitable<std::vector<std::optional<SharedEntry>>> LidPnCache::index_get_many(
    const EntryIndex& index, std::span<const std::string_view> keys) const {
  if (auto* mem = index.memory()) co_return co_await mem->get_many(keys);
  std::vector<std::optional<SharedEntry>> out;
  out.reserve(keys.size());
  for (auto key : keys) out.push_back(co_await index.get(key));
  co_return out;
}

boost::asio::awaitable<bool> LidPnCache::can_skip_relearn(std::string_view lid, std::string_view phone) const {
  auto mark = co_await persisted_.get(phone);
  if (!mark || !*mark || **mark != lid) co_return false;
  auto by_phone = co_await index_get(by_pn_, phone);
  if (!by_phone || (*by_phone)->lid_view() != lid) co_return false;
  auto by_lid = co_await index_get(by_lid_, lid);
  co_return by_lid && (*by_lid)->phone_view() == phone;
}

boost::asio::awaitable<std::vector<bool>> LidPnCache::can_skip_relearn_many(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) const {
  std::vector<std::string_view> lids;
  std::vector<std::string_view> phones;
  lids.reserve(pairs.size());
  phones.reserve(pairs.size());
  for (const auto& [lid, phone] : pairs) {
    lids.push_back(lid);
    phones.push_back(phone);
  }
  auto marks = co_await persisted_.get_many(phones);
  auto by_phone = co_await index_get_many(by_pn_, phones);
  auto by_lid = co_await index_get_many(by_lid_, lids);
  std::vector<bool> out(pairs.size(), false);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& mark = marks[i];
    out[i] = mark && *mark && **mark == lids[i] && by_phone[i] && (*by_phone[i])->lid_view() == lids[i] &&
             by_lid[i] && (*by_lid[i])->phone_view() == phones[i];
  }
  co_return out;
}

boost::asio::awaitable<LidPnRecordOutcome> LidPnCache::record_guarded(std::string lid, std::string phone,
                                                                      LearningSource source,
                                                                      const MutationGuard& guard) {
  // Known and stored: the three reads of can_skip_relearn, made here so that no further
  // coroutine frame is needed.
  {
    auto mark = co_await persisted_.get(phone);
    if (mark && *mark && **mark == lid) {
      auto by_phone = co_await index_get(by_pn_, phone);
      if (by_phone && (*by_phone)->lid_view() == lid) {
        auto by_lid = co_await index_get(by_lid_, lid);
        if (by_lid && (*by_lid)->phone_view() == phone) co_return LidPnRecordOutcome::unchanged();
      }
    }
  }
  const auto current_lid = co_await get_current_lid(phone);
  const auto known_phone = co_await get_phone_number(lid);
  // With a current LID only that decides; without one, the LID's known number does.
  const bool current = current_lid ? *current_lid == lid : (known_phone && *known_phone == phone);
  if (current) {
    const bool unmarked = !co_await is_persisted(phone, lid);
    auto existing = co_await get_entry_by_phone(phone);
    if (!existing) existing = co_await get_entry_by_lid(lid);
    if (!existing) co_return LidPnRecordOutcome::unchanged();
    co_await add_guarded(*existing, guard);
    co_return LidPnRecordOutcome::recorded(std::move(*existing), unmarked);
  }
  if (known_phone && source.is_weak()) co_return LidPnRecordOutcome::needs_reconcile();
  const std::int64_t created_at = source.is_backdated() ? 0 : oriel_core::time::now_secs();
  auto entry = LidPnEntry::with_timestamp(std::move(lid), std::move(phone), created_at, source);
  co_await add_guarded(entry, guard);
  co_return LidPnRecordOutcome::recorded(std::move(entry), !current_lid.has_value());
}

std::uint32_t LidPnCache::contact_hash_key(std::string_view user) {
  return oriel_signal::crypto::contact_notification_hash(user);
}

}  // namespace oriel::lid_pn_cache
