/*
 * Keeps sessions, identities and sender keys in memory in front of a signal store and tracks which
 * of them changed. Reads fill the maps from the store; puts and deletes touch only the maps and
 * mark the key, and marked entries are not evicted. A session is lent out under a token and an
 * epoch and comes back by restore or cancel, either directly or through a queue drained under the
 * sessions lock. A reset raises the epoch, so older loans are refused. Where locks nest, the
 * sessions lock comes before the pending and deferred ones.
 */
#include "oriel/signal_store/signal_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/logger.h>

#include "oriel_core/log.hpp"
#include "oriel_core/text/redaction.hpp"
#include "signal_store/boxed_error.hpp"

// GCC 12 takes the sized delete of an inlined Asio coroutine frame for a mismatched one
// (the frame comes from Asio's own allocation operator); the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace oriel::signal_store {

namespace {

constexpr const char* kLogTarget = "oriel_core::store::signal_cache";

BoxedError already_checked_out() { return box(oriel_core::Error("session is already checked out")); }

// Returns the map's own key object when the text is present, so the map and the mark sets share
// one string; otherwise a new key that is not yet inserted anywhere.
template <class Map>
Key intern(const Map& entries, std::string_view text) {
  auto it = entries.find(text);
  if (it != entries.end()) return it->first;
  return std::make_shared<const std::string>(text);
}

// Removes n - budget clean entries, tombstones first; `is_tombstone(entry)` tells them
// apart and `skip(key, entry)` keeps marked or checked-out ones.
template <class Map, class Skip, class IsTombstone>
void evict(Map& entries, std::size_t budget, Skip skip, IsTombstone is_tombstone) {
  const std::size_t n = entries.size();
  // The threshold lies above the budget so that removal happens in batches: with a budget of 1000
  // nothing goes until there are 1126 entries, then up to 126 go at once.
  if (n <= eviction_threshold(budget)) return;
  std::size_t target = n - budget;
  // Candidates are gathered first because erasing inside the loop would invalidate its iterator.
  // The copied keys also keep each string alive while its entry is erased.
  std::vector<Key> tombstones;
  std::vector<Key> values;
  for (const auto& [key, entry] : entries) {
    if (skip(key, entry)) continue;
    (is_tombstone(entry) ? tombstones : values).push_back(key);
  }
  // If marks and loans leave too few candidates, the loops simply run out and the map stays above
  // budget.
  for (auto* list : {&tombstones, &values}) {
    for (const Key& key : *list) {
      if (target == 0) return;
      entries.erase(key);
      --target;
    }
  }
}

std::string_view addr(const ProtocolAddress& a) { return a.as_str(); }

// The sessions or identities lock for an immediate answer. Its holders on the hot paths
// keep it for a map lookup and a record move or key copy, so a lock taken on another
// worker (encryption chunks run in parallel) is free again within a few tries; giving up
// at once would send the caller down the async path with its device lock and wake-ups
// for nothing.
std::optional<oriel_core::sync::Mutex::Guard> try_lock_soon(oriel_core::sync::Mutex& m) {
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (auto g = m.try_lock()) return g;
#if defined(__x86_64__) || defined(__i386__)
    // Eases the spin on x86 processors; other targets retry at once.
    __builtin_ia32_pause();
#endif
  }
  return std::nullopt;
}

}  // namespace

StoreIncarnation new_store_incarnation() {
  StoreIncarnation out{};
  // sodium_init() may be called repeatedly: it returns 0 the first time, 1 afterwards and a
  // negative value on failure. Without a working random source there is no usable incarnation, so
  // the process ends.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(out.data(), out.size());
  return out;
}

// The user must be followed directly by '@' or ':'. User "123" matches "123@x" and "123:4@x", but
// neither "1234@x" nor a bare "123". The size check comes first because it makes the index below
// valid.
bool protocol_address_matches_user(std::string_view address, std::string_view user) {
  if (address.size() <= user.size() || !address.starts_with(user)) return false;
  const char next = address[user.size()];
  return next == '@' || next == ':';
}

std::size_t eviction_threshold(std::size_t budget) {
  // An eighth of the budget but at least 16, so small caches batch as well: a budget of 40 gives
  // 56.
  const std::size_t slack = std::max<std::size_t>(budget / 8, 16);
  // Saturates instead of wrapping around; a wrapped sum would be small and make a nearly unlimited
  // cache evict constantly.
  if (budget > std::numeric_limits<std::size_t>::max() - slack) return std::numeric_limits<std::size_t>::max();
  return budget + slack;
}

// ---- SessionStoreState ----

Key SessionStoreState::key_for(std::string_view address) const { return intern(entries, address); }

// Also valid while the session is checked out: the entry becomes Present again, and the
// outstanding loan can no longer be restored over this newer write.
void SessionStoreState::put(std::string_view address, SessionRecord record) {
  auto it = entries.find(address);
  if (it == entries.end()) it = entries.emplace(std::make_shared<const std::string>(address), SessionEntry{}).first;
  put_at(it->second, it->first, std::move(record));
}

// Like put(), but a new entry adopts the caller's key object instead of allocating one. An
// existing entry keeps the key it has.
void SessionStoreState::put_with_key(const Key& key, SessionRecord&& record) {
  auto it = entries.find(std::string_view(*key));
  if (it == entries.end()) it = entries.emplace(key, SessionEntry{}).first;
  put_at(it->second, it->first, std::move(record));
}

// Common end of the session writes. `entry` must live in `entries` and `key` should be its map
// key, so that the mark sets share the string. `record` is consumed.
void SessionStoreState::put_at(SessionEntry& entry, const Key& key, SessionRecord&& record) {
  // The pending flag moves from the record into the pre_wire set, which needs_pre_wire_flush()
  // consults. This has to happen before the record is moved from.
  if (record.pre_wire_pending()) {
    record.set_pre_wire_pending(false);
    pre_wire.insert(key);
  }
  // A checked-out entry keeps the allocation its record came from: the record goes back
  // into it when nobody else shares it.
  if (entry.record && entry.record.use_count() == 1) {
    *entry.record = std::move(record);
  } else {
    // Reached when the entry holds no record or when somebody such as a peek_session() caller
    // shares it; a new allocation leaves their view unchanged.
    entry.record = std::make_shared<SessionRecord>(std::move(record));
  }
  entry.kind = SessionEntry::Kind::Present;
  entry.had_record = false;
  // Token 0 stands for "not checked out"; allocate_token() never hands it out.
  entry.token = 0;
  // Each write gets a new order number, by which roll_back_session() recognises exactly this
  // write.
  entry.written = ++write_clock;
  // A key is in dirty or in deleted, not both: a put takes it out of deleted and delete_() takes
  // it out of dirty.
  dirty.insert(key);
  if (!deleted.empty()) deleted.erase(key);
}

// A lent-out session still reports the order of its last write, because checkout() leaves
// `written` alone. Uncached addresses, tombstones and loans that began without a record give 0.
std::uint64_t SessionStoreState::written_order(std::string_view address) const {
  auto it = entries.find(address);
  if (it == entries.end()) return 0;
  const SessionEntry& e = it->second;
  const bool holds = e.kind == SessionEntry::Kind::Present || (e.kind == SessionEntry::Kind::CheckedOut && e.had_record);
  return holds ? e.written : 0;
}

// Leaves a tombstone even for an address that was not cached, so later reads answer "no session"
// without asking the store. Overwriting a checked-out entry also invalidates its loan.
void SessionStoreState::delete_(std::string_view address) {
  Key key = key_for(address);
  entries.insert_or_assign(key, SessionEntry{});
  deleted.insert(key);
  if (!dirty.empty()) dirty.erase(key);
}

void SessionStoreState::evict_if_needed(std::size_t budget) {
  evict(
      entries, budget,
      [&](const Key& k, const SessionEntry& e) {
        // Evicting a marked entry would lose a change the store has not seen, and evicting a loan
        // would lose the token its return is matched against.
        return e.kind == SessionEntry::Kind::CheckedOut || dirty.contains(k) || deleted.contains(k);
      },
      [](const SessionEntry& e) { return e.kind == SessionEntry::Kind::Tombstone; });
}

// Looks at no marks, so the caller must first make sure nothing is dirty or deleted, as
// clear_after_flush() does. Loans stay so that they can still be returned.
void SessionStoreState::clear_clean_entries() {
  std::erase_if(entries, [](const auto& kv) { return kv.second.kind != SessionEntry::Kind::CheckedOut; });
}

// Drops loans and unwritten changes as well. The token counter and the write clock keep running,
// so numbers from before the reset do not start over.
void SessionStoreState::discard(const StoreIncarnation& incarnation, std::uint64_t new_epoch) {
  entries.clear();
  dirty.clear();
  deleted.clear();
  pre_wire.clear();
  store_incarnation = incarnation;
  epoch = new_epoch;
}

std::uint64_t SessionStoreState::allocate_token() {
  const std::uint64_t t = next_checkout_token;
  const std::uint64_t token = t == 0 ? 1 : t;
  // Past the largest value the counter goes back to 1, skipping 0, which put_at() stores in
  // entries nobody has checked out.
  next_checkout_token = (t == 0 || t == std::numeric_limits<std::uint64_t>::max()) ? 1 : t + 1;
  return token;
}

CheckoutResult SessionStoreState::checkout(std::string_view address) {
  CheckoutResult out;
  // Allotted before the lookup because a Miss needs a token too: checkout_session() puts it into
  // the entry it creates. A refused attempt merely leaves a gap in the numbering.
  out.token = allocate_token();
  out.epoch = epoch;
  auto it = entries.find(address);
  if (it == entries.end()) {
    // The map is left untouched; reading the store and adding the entry is up to the caller.
    out.kind = CheckoutResult::Kind::Miss;
    return out;
  }
  SessionEntry& e = it->second;
  switch (e.kind) {
    case SessionEntry::Kind::CheckedOut:
      // The entry keeps the first holder's token, so a refused second attempt does not disturb
      // that loan.
      out.kind = CheckoutResult::Kind::AlreadyCheckedOut;
      return out;
    case SessionEntry::Kind::Tombstone:
      // had_record is false, so has_session() goes on answering no during the loan, and the
      // hand-back must carry the same value.
      e = SessionEntry{SessionEntry::Kind::CheckedOut, nullptr, false, out.token};
      out.kind = CheckoutResult::Kind::NoRecord;
      return out;
    case SessionEntry::Kind::Present: {
      // Moved out when the cache held the only reference (the emptied allocation stays
      // with the entry for the record's return), else copied.
      if (e.record.use_count() == 1) {
        out.record.emplace(std::move(*e.record));
      } else {
        // Other holders keep the shared record unchanged. The entry gives up its reference, so
        // put_at() will allocate anew when the session returns.
        out.record.emplace(*e.record);
        e.record.reset();
      }
      e.kind = SessionEntry::Kind::CheckedOut;
      e.had_record = true;
      e.token = out.token;
      out.kind = CheckoutResult::Kind::Taken;
      return out;
    }
  }
  return out;
}

// ---- ByteStoreState ----

Key ByteStoreState::key_for(std::string_view address) const { return intern(entries, address); }

// Storing bytes equal to the cached ones changes nothing and sets no mark, which spares a needless
// write. A tombstone never counts as equal, not even to empty input.
void ByteStoreState::put_dedup(std::string_view address, std::span<const std::uint8_t> bytes) {
  auto it = entries.find(address);
  if (it != entries.end() && it->second && it->second->size() == bytes.size() &&
      std::equal(bytes.begin(), bytes.end(), it->second->begin())) {
    return;
  }
  Key key = it != entries.end() ? it->first : key_for(address);
  // The value is replaced, not edited in place, so readers holding the earlier pointer keep
  // consistent bytes.
  entries.insert_or_assign(key, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
  dirty.insert(key);
  if (!deleted.empty()) deleted.erase(key);
}

void ByteStoreState::delete_(std::string_view address) {
  Key key = key_for(address);
  // A null value is the tombstone: the address is known to have no identity, as opposed to not
  // being cached at all.
  entries.insert_or_assign(key, nullptr);
  deleted.insert(key);
  dirty.erase(key);
}

void ByteStoreState::evict_if_needed(std::size_t budget) {
  // Identities are not lent out, so the two mark sets are all that protects an entry here.
  evict(
      entries, budget, [&](const Key& k, const auto&) { return dirty.contains(k) || deleted.contains(k); },
      [](const auto& e) { return e == nullptr; });
}

void ByteStoreState::clear() {
  entries.clear();
  dirty.clear();
  deleted.clear();
}

// ---- SenderKeyStoreState ----

Key SenderKeyStoreState::key_for(std::string_view name) const { return intern(entries, name); }

// Moves the pending flag into pre_wire as for sessions, but gives the record a new allocation on
// each call, so pointers from get_sender_key() keep the previous one.
void SenderKeyStoreState::put(std::string_view name, SenderKeyRecord record) {
  Key key = key_for(name);
  if (record.pre_wire_pending()) {
    record.set_pre_wire_pending(false);
    pre_wire.insert(key);
  }
  entries.insert_or_assign(key, std::make_shared<SenderKeyRecord>(std::move(record)));
  dirty.insert(key);
}

// There is no separate set for deletions: the key goes into dirty, and the null entry
// distinguishes a deletion from a write.
void SenderKeyStoreState::delete_(std::string_view name) {
  Key key = key_for(name);
  entries.insert_or_assign(key, nullptr);
  dirty.insert(key);
}

void SenderKeyStoreState::evict_if_needed(std::size_t budget) {
  evict(
      entries, budget, [&](const Key& k, const auto&) { return dirty.contains(k); },
      [](const auto& e) { return e == nullptr; });
}

// Keeps store_incarnation, which suits dropping entries that are already written; discard()
// replaces it as well.
void SenderKeyStoreState::clear() {
  entries.clear();
  dirty.clear();
  pre_wire.clear();
}

void SenderKeyStoreState::discard(const StoreIncarnation& incarnation) {
  clear();
  store_incarnation = incarnation;
}

// ---- SignalStoreCache: sessions ----

SignalStoreCache::SignalStoreCache(std::size_t max_entries) : max_entries_(max_entries) {
  // Sessions and sender keys start with the same incarnation, and clear_with_incarnation() keeps
  // them equal.
  const StoreIncarnation incarnation = new_store_incarnation();
  sessions_.store_incarnation = incarnation;
  sender_keys_.store_incarnation = incarnation;
}

std::shared_ptr<SignalStoreCache> SignalStoreCache::with_max_entries(std::size_t max_entries) {
  return std::make_shared<SignalStoreCache>(max_entries);
}

// Applies queued hand-backs before giving out the guard, so its holder does not mistake an already
// returned session for one still on loan. Locking sessions_mutex_ directly skips that step.
boost::asio::awaitable<SignalStoreCache::SessionsGuard> SignalStoreCache::lock_sessions() {
  auto g = co_await sessions_mutex_.lock();
  drain_session_restores(sessions_);
  co_return SessionsGuard(std::move(g), &sessions_);
}

// Must run with the sessions lock held, since it changes `state`.
void SignalStoreCache::drain_session_restores(SessionStoreState& state) {
  // Spares the queue mutex in the usual case of an empty queue. The acquire load pairs with the
  // release store made after queueing.
  if (!restores_pending_.load(std::memory_order_acquire)) return;
  // Held until the flag is lowered below. If it were released earlier, a hand-back queued in
  // between could have its raised flag cleared and would sit unnoticed.
  std::lock_guard<std::mutex> q(pending_mutex_);
  std::vector<PendingSessionRestore> queued = std::move(pending_restores_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly.
  pending_restores_.clear();
  for (auto& r : queued) {
    SessionRecord* record = r.record ? &*r.record : nullptr;
    const bool applied = apply_restore(state, *r.address, record, r.token, r.epoch, r.had_record);
    // The flag starts as false, so its owner sees false both before the drain and after a refusal;
    // only true is conclusive.
    if (r.applied) r.applied->store(applied, std::memory_order_release);
  }
  restores_pending_.store(false, std::memory_order_release);
  // Cancelled checkouts have just become tombstones, which may now be evicted.
  state.evict_if_needed(max_entries_);
}

// Applies one hand-back when the entry is still that checkout in the current epoch: a
// record becomes Present and dirty, a cancel (no record) a tombstone.
bool SignalStoreCache::apply_restore(SessionStoreState& state, std::string_view address, SessionRecord* record,
                                     std::uint64_t token, std::uint64_t epoch, bool had_record) {
  // `record` is moved from only on success, so a refusal leaves it with the caller.
  if (epoch != state.epoch) return false;
  auto it = state.entries.find(address);
  if (it == state.entries.end()) return false;
  SessionEntry& e = it->second;
  // The token tells this loan from a later one of the same address. A put or delete made meanwhile
  // has changed the kind, so the newer state wins. Because a cancel passes had_record as false, it
  // cannot turn a loan that held a real session into a tombstone.
  if (e.kind != SessionEntry::Kind::CheckedOut || e.token != token || e.had_record != had_record) return false;
  if (record) {
    state.put_at(e, it->first, std::move(*record));
  } else {
    e = SessionEntry{};
  }
  return true;
}

boost::asio::awaitable<void> SignalStoreCache::put_session(ProtocolAddress address, SessionRecord record) {
  auto g = co_await lock_sessions();
  g->put(addr(address), std::move(record));
  g->evict_if_needed(max_entries_);
}

boost::asio::awaitable<void> SignalStoreCache::delete_session(ProtocolAddress address) {
  auto g = co_await lock_sessions();
  g->delete_(addr(address));
}

// The entry of the address; an uncached one is read from the store with the lock
// released, and an entry that appeared meanwhile wins over the loaded row.
boost::asio::awaitable<CacheResult<SessionEntry>> SignalStoreCache::read_session_entry(
    ProtocolAddress address, std::shared_ptr<store::SignalStore> backend) {
  {
    auto g = co_await lock_sessions();
    auto it = g->entries.find(addr(address));
    if (it != g->entries.end()) co_return it->second;
  }
  // Runs without the lock so that a slow store does not hold up other sessions; the price is the
  // second lookup below.
  auto loaded = co_await backend->get_session(std::string(addr(address)));
  if (!loaded) co_return std::unexpected(box(std::move(loaded.error())));
  auto g = co_await lock_sessions();
  auto it = g->entries.find(addr(address));
  if (it != g->entries.end()) co_return it->second;
  std::optional<SessionRecord> record;
  // An unreadable row yields no record, so it is cached as a tombstone and treated like a missing
  // session.
  if (*loaded) record = decode_stored_session(addr(address), **loaded, g->store_incarnation);
  SessionEntry entry;
  if (record) {
    entry.kind = SessionEntry::Kind::Present;
    entry.record = std::make_shared<SessionRecord>(std::move(*record));
  }
  // Inserted without a dirty mark, because the entry mirrors what the store holds.
  g->entries.emplace(std::make_shared<const std::string>(addr(address)), entry);
  // May evict the entry just added; the returned copy shares the record and stays valid.
  g->evict_if_needed(max_entries_);
  co_return entry;
}

boost::asio::awaitable<CacheResult<bool>> SignalStoreCache::has_session(ProtocolAddress address,
                                                                         std::shared_ptr<store::SignalStore> backend) {
  auto entry = co_await read_session_entry(std::move(address), std::move(backend));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // A loan is answered from what it started with, without waiting for its return.
  if (entry->kind == SessionEntry::Kind::CheckedOut) co_return entry->had_record;
  co_return entry->kind == SessionEntry::Kind::Present;
}

boost::asio::awaitable<CacheResult<std::shared_ptr<SessionRecord>>> SignalStoreCache::peek_session(
    ProtocolAddress address, std::shared_ptr<store::SignalStore> backend) {
  auto entry = co_await read_session_entry(std::move(address), std::move(backend));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // The record is shared, not copied. While the caller holds it, checkout() copies instead of
  // moving and put_at() allocates anew. A session on loan gives null, just like a missing one.
  co_return entry->kind == SessionEntry::Kind::Present ? entry->record : nullptr;
}

// Tries the cache first. On a Miss it reads the row with the lock released and then repeats the
// checkout, because another caller may have stored or taken the session in the meantime.
boost::asio::awaitable<CacheResult<SessionCheckoutLoan>> SignalStoreCache::checkout_session(
    ProtocolAddress address, std::shared_ptr<store::SignalStore> backend) {
  {
    auto g = co_await lock_sessions();
    CheckoutResult r = g->checkout(addr(address));
    if (r.kind == CheckoutResult::Kind::AlreadyCheckedOut) co_return std::unexpected(already_checked_out());
    if (r.kind != CheckoutResult::Kind::Miss) co_return SessionCheckoutLoan{std::move(r.record), r.token, r.epoch};
  }
  auto loaded = co_await backend->get_session(std::string(addr(address)));
  if (!loaded) co_return std::unexpected(box(std::move(loaded.error())));
  auto g = co_await lock_sessions();
  // This second result supplies the token and epoch of the loan; those of the first Miss are left
  // unused.
  CheckoutResult r = g->checkout(addr(address));
  if (r.kind == CheckoutResult::Kind::AlreadyCheckedOut) co_return std::unexpected(already_checked_out());
  if (r.kind != CheckoutResult::Kind::Miss) co_return SessionCheckoutLoan{std::move(r.record), r.token, r.epoch};
  std::optional<SessionRecord> record;
  if (*loaded) record = decode_stored_session(addr(address), **loaded, g->store_incarnation);
  // The entry holds no record, since the only copy goes to the caller. It exists to refuse a
  // second checkout and to match the hand-back.
  g->entries.emplace(std::make_shared<const std::string>(addr(address)),
                     SessionEntry{SessionEntry::Kind::CheckedOut, nullptr, record.has_value(), r.token});
  g->evict_if_needed(max_entries_);
  co_return SessionCheckoutLoan{std::move(record), r.token, r.epoch};
}

// An empty result means "cannot say now", either because the lock is busy or because the address
// is not cached; the caller then needs checkout_session(). A session already on loan is a real
// answer and comes back as an error.
std::optional<CacheResult<SessionCheckoutLoan>> SignalStoreCache::try_checkout_session(const ProtocolAddress& address) {
  auto g = try_lock_soon(sessions_mutex_);
  if (!g) return std::nullopt;
  drain_session_restores(sessions_);
  CheckoutResult r = sessions_.checkout(addr(address));
  switch (r.kind) {
    case CheckoutResult::Kind::Miss:
      return std::nullopt;
    case CheckoutResult::Kind::AlreadyCheckedOut:
      return CacheResult<SessionCheckoutLoan>(std::unexpected(already_checked_out()));
    default:
      return std::optional<CacheResult<SessionCheckoutLoan>>(
          std::in_place, SessionCheckoutLoan{std::move(r.record), r.token, r.epoch});
  }
}

// Works without suspending: the record is applied at once if the lock can be had, and queued
// otherwise. Only for Queued does the caller get a flag that later tells whether it was applied. A
// rejected record is dropped.
CheckoutRestore SignalStoreCache::restore_session_from_checkout(const ProtocolAddress& address, SessionRecord record,
                                                                std::uint64_t token, std::uint64_t epoch,
                                                                bool had_record) {
  // Refuses a loan from before a reset without touching any lock.
  if (restore_epoch_.load(std::memory_order_acquire) != epoch) return {CheckoutRestoreOutcome::Rejected, nullptr};
  if (auto g = try_lock_soon(sessions_mutex_)) {
    drain_session_restores(sessions_);
    bool ok = false;
    // Read again under the lock, since clear_with_incarnation() raises the epoch before it locks.
    // In that gap sessions_ still has the old epoch, and apply_restore() alone would accept the
    // record.
    if (epoch == restore_epoch_.load(std::memory_order_acquire)) {
      ok = apply_restore(sessions_, addr(address), &record, token, epoch, had_record);
      if (ok) sessions_.evict_if_needed(max_entries_);
    }
    return {ok ? CheckoutRestoreOutcome::Restored : CheckoutRestoreOutcome::Rejected, nullptr};
  }
  std::lock_guard<std::mutex> q(pending_mutex_);
  // A reset raises the epoch first and empties the queue under this same mutex. A stale hand-back
  // is therefore either refused here or dropped by the reset.
  if (restore_epoch_.load(std::memory_order_acquire) != epoch) return {CheckoutRestoreOutcome::Rejected, nullptr};
  auto applied = std::make_shared<std::atomic<bool>>(false);
  pending_restores_.push_back(PendingSessionRestore{std::move(record), std::make_shared<const std::string>(addr(address)),
                                                    token, epoch, applied, had_record});
  // Raised after the push and under the mutex, so a drain that sees the flag also finds the entry.
  restores_pending_.store(true, std::memory_order_release);
  return {CheckoutRestoreOutcome::Queued, std::move(applied)};
}

// Gives up a loan that began without a record, turning the entry back into a tombstone. Passing
// had_record as false makes it ineffective for loans that held a session; those have to go through
// restore_session_from_checkout().
void SignalStoreCache::cancel_session_checkout(const ProtocolAddress& address, std::uint64_t token,
                                               std::uint64_t epoch) {
  if (restore_epoch_.load(std::memory_order_acquire) != epoch) return;
  if (auto g = try_lock_soon(sessions_mutex_)) {
    drain_session_restores(sessions_);
    if (epoch == restore_epoch_.load(std::memory_order_acquire)) {
      if (apply_restore(sessions_, addr(address), nullptr, token, epoch, false)) sessions_.evict_if_needed(max_entries_);
    }
    return;
  }
  std::lock_guard<std::mutex> q(pending_mutex_);
  if (restore_epoch_.load(std::memory_order_acquire) != epoch) return;
  // Carries neither a record nor a result flag, as nobody is told the outcome of a cancel.
  pending_restores_.push_back(
      PendingSessionRestore{std::nullopt, std::make_shared<const std::string>(addr(address)), token, epoch, nullptr, false});
  restores_pending_.store(true, std::memory_order_release);
}

// Logs a row that cannot be decoded and reports it as absent, so one bad row does not fail the
// call; get_sender_key() treats the same case as an error.
std::optional<SessionRecord> SignalStoreCache::decode_stored_session(std::string_view address,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     const StoreIncarnation& incarnation) {
  auto record = SessionRecord::deserialize_for_store(bytes, incarnation);
  if (record) return std::move(*record);
  static const auto log = oriel_core::log::logger(kLogTarget);
  if (log->should_log(spdlog::level::err)) {
    // Only the observe_token() value of the address is logged, as 16 hex digits, not the address
    // itself.
    log->error("discarding unreadable session row for addr#{:016x}: {}", oriel_core::text::observe_token(address),
               record.error().message());
  }
  return std::nullopt;
}

TryAnswer SignalStoreCache::try_has_session(const ProtocolAddress& address) {
  auto g = try_lock_soon(sessions_mutex_);
  if (!g) return TryAnswer::WouldBlock;
  drain_session_restores(sessions_);
  auto it = sessions_.entries.find(addr(address));
  // Not being cached is no "No": the store may have a row, so the caller has to ask has_session().
  if (it == sessions_.entries.end()) return TryAnswer::WouldBlock;
  const SessionEntry& e = it->second;
  bool yes = e.kind == SessionEntry::Kind::Present || (e.kind == SessionEntry::Kind::CheckedOut && e.had_record);
  return yes ? TryAnswer::Yes : TryAnswer::No;
}

// Gives the record back when the lock is busy, so the caller can pass it on to put_session(). An
// empty result means it was stored, the reverse of try_checkout_session(), where empty means no
// answer.
std::optional<SessionRecord> SignalStoreCache::try_put_session(const ProtocolAddress& address, SessionRecord record) {
  auto g = try_lock_soon(sessions_mutex_);
  if (!g) return std::optional<SessionRecord>(std::move(record));
  drain_session_restores(sessions_);
  sessions_.put(addr(address), std::move(record));
  sessions_.evict_if_needed(max_entries_);
  return std::nullopt;
}

// ---- identities ----

boost::asio::awaitable<CacheResult<std::shared_ptr<const std::vector<std::uint8_t>>>> SignalStoreCache::get_identity(
    ProtocolAddress address, std::shared_ptr<store::SignalStore> backend) {
  {
    auto g = co_await identities_mutex_.lock();
    auto it = identities_.entries.find(addr(address));
    // May be null, which means the identity is known to be absent.
    if (it != identities_.entries.end()) co_return it->second;
  }
  auto loaded = co_await backend->load_identity(std::string(addr(address)));
  if (!loaded) co_return std::unexpected(box(std::move(loaded.error())));
  auto g = co_await identities_mutex_.lock();
  auto it = identities_.entries.find(addr(address));
  // An entry that appeared during the load may be a newer write than the row, so it wins.
  if (it != identities_.entries.end()) co_return it->second;
  std::shared_ptr<const std::vector<std::uint8_t>> value;
  if (*loaded) value = std::make_shared<const std::vector<std::uint8_t>>((*loaded)->begin(), (*loaded)->end());
  // An absent identity is cached as null too, which spares the store the next request.
  identities_.entries.emplace(std::make_shared<const std::string>(addr(address)), value);
  identities_.evict_if_needed(max_entries_);
  co_return value;
}

boost::asio::awaitable<void> SignalStoreCache::put_identity(ProtocolAddress address, std::vector<std::uint8_t> bytes) {
  auto g = co_await identities_mutex_.lock();
  identities_.put_dedup(addr(address), bytes);
  identities_.evict_if_needed(max_entries_);
}

boost::asio::awaitable<void> SignalStoreCache::delete_identity(ProtocolAddress address) {
  auto g = co_await identities_mutex_.lock();
  identities_.delete_(addr(address));
}

// Two levels of "nothing": an empty optional means busy or not cached, while a null pointer inside
// it means there is no identity.
std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> SignalStoreCache::try_get_identity(
    const ProtocolAddress& address) {
  auto g = try_lock_soon(identities_mutex_);
  if (!g) return std::nullopt;
  auto it = identities_.entries.find(addr(address));
  if (it == identities_.entries.end()) return std::nullopt;
  return it->second;
}

// False means nothing was stored and the caller should fall back to put_identity(). True also
// covers bytes that were already cached.
bool SignalStoreCache::try_put_identity(const ProtocolAddress& address, std::span<const std::uint8_t> bytes) {
  auto g = try_lock_soon(identities_mutex_);
  if (!g) return false;
  identities_.put_dedup(addr(address), bytes);
  identities_.evict_if_needed(max_entries_);
  return true;
}

// ---- sender keys ----

boost::asio::awaitable<CacheResult<std::shared_ptr<SenderKeyRecord>>> SignalStoreCache::get_sender_key(
    std::string name, std::shared_ptr<store::SignalStore> backend) {
  // Unlike the session and identity reads, this one stays locked during the store access. That
  // needs no second lookup, but other sender-key calls wait for the load.
  auto g = co_await sender_keys_mutex_.lock();
  auto it = sender_keys_.entries.find(std::string_view(name));
  if (it != sender_keys_.entries.end()) co_return it->second;
  auto loaded = co_await backend->get_sender_key(name);
  if (!loaded) co_return std::unexpected(box(std::move(loaded.error())));
  std::shared_ptr<SenderKeyRecord> value;
  if (*loaded) {
    auto record = SenderKeyRecord::deserialize_for_store(**loaded, sender_keys_.store_incarnation);
    // Returned before anything is cached, so the next call reads the store again.
    if (!record) co_return std::unexpected(std::make_shared<const oriel_signal::SignalProtocolError>(record.error()));
    value = std::make_shared<SenderKeyRecord>(std::move(*record));
  }
  sender_keys_.entries.emplace(std::make_shared<const std::string>(name), value);
  sender_keys_.evict_if_needed(max_entries_);
  co_return value;
}

boost::asio::awaitable<void> SignalStoreCache::put_sender_key(std::string name, SenderKeyRecord record) {
  auto g = co_await sender_keys_mutex_.lock();
  sender_keys_.put(name, std::move(record));
  sender_keys_.evict_if_needed(max_entries_);
}

boost::asio::awaitable<void> SignalStoreCache::delete_sender_key(std::string name) {
  // The lock of this name is taken before the map's lock, so the deletion waits for whoever is
  // working under that name. `named` is declared before `held`, so the mutex outlives its guard.
  auto named = co_await shared_named_lock(name);
  auto held = co_await named->lock();
  auto g = co_await sender_keys_mutex_.lock();
  sender_keys_.delete_(name);
}

// ---- pre-keys, locks, queries ----

boost::asio::awaitable<void> SignalStoreCache::remove_prekey(std::string address, std::uint32_t id) {
  auto g = co_await deferred_mutex_.lock();
  // Only notes the removal, without touching the store. The map is keyed by pre-key id, so a
  // repeated call for the same id replaces the address; the rollback methods use that address to
  // find a session's removals.
  deferred_.insert_or_assign(id, std::move(address));
}

boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> SignalStoreCache::shared_named_lock(std::string name) {
  auto g = co_await named_locks_mutex_.lock();
  auto it = named_locks_.find(name);
  if (it != named_locks_.end()) co_return it->second;
  // Runs only at the limit and drops locks that nobody but the map refers to. New users get their
  // reference under named_locks_mutex_, so an unused lock cannot gain one during the sweep. If all
  // are in use, the map grows past the limit.
  if (named_locks_.size() >= max_entries_) {
    std::erase_if(named_locks_, [](const auto& kv) { return kv.second.use_count() < 2; });
  }
  auto lock = std::make_shared<oriel_core::sync::Mutex>();
  named_locks_.emplace(std::move(name), lock);
  co_return lock;
}

boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> SignalStoreCache::session_setup_lock(std::string name) {
  // The suffix yields a mutex separate from the plain name's, so both can be held at once.
  name += "::setup";
  co_return co_await shared_named_lock(std::move(name));
}

// Looks at the marks, not the entries, so clean cached state does not count. Sessions and
// identities are checked one after the other, not as one snapshot.
boost::asio::awaitable<bool> SignalStoreCache::has_pending_pairwise_writes_for_user(std::string user) {
  auto matches = [&](const KeySet& set) {
    return std::any_of(set.begin(), set.end(), [&](const Key& k) { return protocol_address_matches_user(*k, user); });
  };
  {
    auto g = co_await lock_sessions();
    if (matches(g->dirty) || matches(g->deleted)) co_return true;
  }
  auto g = co_await identities_mutex_.lock();
  co_return matches(identities_.dirty) || matches(identities_.deleted);
}

boost::asio::awaitable<bool> SignalStoreCache::needs_pre_wire_flush() {
  {
    auto g = co_await lock_sessions();
    // Taking the lock has already applied queued hand-backs, so their pre-wire marks are seen
    // here.
    if (!g->pre_wire.empty()) co_return true;
  }
  auto g = co_await sender_keys_mutex_.lock();
  co_return !sender_keys_.pre_wire.empty();
}

boost::asio::awaitable<CacheResult<bool>> SignalStoreCache::has_state_for_user(std::string user,
                                                                               std::shared_ptr<store::SignalStore> backend) {
  {
    auto g = co_await lock_sessions();
    for (const auto& kv : g->entries) {
      if (protocol_address_matches_user(*kv.first, user)) co_return true;
    }
  }
  {
    auto g = co_await identities_mutex_.lock();
    for (const auto& kv : identities_.entries) {
      if (protocol_address_matches_user(*kv.first, user)) co_return true;
    }
  }
  // The store is asked only when neither map has a key of this user, and with no lock held.
  auto stored = co_await backend->has_signal_state_for_user(user);
  if (!stored) co_return std::unexpected(box(std::move(stored.error())));
  co_return *stored;
}

// ---- rolling back a session change ----

boost::asio::awaitable<CacheResult<std::optional<SessionRollback>>> SignalStoreCache::save_session_for_rollback(
    ProtocolAddress address, std::shared_ptr<store::SignalStore> backend) {
  // Stays empty when the session is on loan, which means it could not be saved. A saved value
  // without a record means there was no session, and rolling back will delete it.
  std::optional<SessionRollback> saved;
  {
    auto entry = co_await read_session_entry(address, std::move(backend));
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (entry->kind == SessionEntry::Kind::CheckedOut) co_return saved;
    saved.emplace();
    if (entry->kind == SessionEntry::Kind::Present) {
      // A deep copy, because the cached record may later be moved out or overwritten.
      saved->record = *entry->record;
      saved->written = entry->written;
    }
  }
  auto d = co_await deferred_mutex_.lock();
  for (const auto& [id, owner] : deferred_) {
    // Removals already noted at this point are remembered so that a rollback leaves them in place.
    if (owner == addr(address)) saved->prekey_removals.push_back(id);
  }
  co_return saved;
}

// Called after the change to learn its order number, which roll_back_session() then expects. Gives
// 0 if the session is missing, on loan or has no unwritten change.
boost::asio::awaitable<std::uint64_t> SignalStoreCache::unflushed_session_order(ProtocolAddress address) {
  auto g = co_await lock_sessions();
  auto it = g->entries.find(addr(address));
  if (it == g->entries.end() || it->second.kind != SessionEntry::Kind::Present || !g->dirty.contains(it->first)) {
    co_return 0;
  }
  co_return it->second.written;
}

boost::asio::awaitable<bool> SignalStoreCache::roll_back_session(ProtocolAddress address, SessionRollback saved,
                                                                 std::uint64_t written) {
  auto g = co_await lock_sessions();
  auto it = g->entries.find(addr(address));
  // Undoes only that one unwritten write. If the change was number 8 and another caller has since
  // written number 9, the numbers differ and nothing happens. A checkout, a deletion or a cleared
  // dirty mark refuses it too, as does the 0 from unflushed_session_order().
  if (written == 0 || it == g->entries.end() || it->second.kind != SessionEntry::Kind::Present ||
      it->second.written != written || !g->dirty.contains(it->first)) {
    co_return false;
  }
  if (saved.record) {
    // Dirty again, whatever the store holds now, under the order it had.
    g->put_at(it->second, it->first, std::move(*saved.record));
    // put_at() has just given a new number; the saved one is put back over it, so an earlier write
    // is recognised again.
    it->second.written = saved.written;
  } else {
    g->delete_(addr(address));
  }
  // Taken while the sessions lock is still held, so record and removals change together.
  // clear_after_flush() nests the two in the same order, and the reverse order elsewhere could
  // deadlock.
  auto d = co_await deferred_mutex_.lock();
  const auto& kept = saved.prekey_removals;
  // Withdraws the removals noted for this address since the save: with 3 saved and 3 and 7 noted
  // now, only 7 is erased. Other addresses keep theirs.
  std::erase_if(deferred_, [&](const auto& kv) {
    return kv.second == addr(address) && std::find(kept.begin(), kept.end(), kv.first) == kept.end();
  });
  co_return true;
}

// ---- reset ----

boost::asio::awaitable<void> SignalStoreCache::clear() { co_await clear_with_incarnation(new_store_incarnation()); }

// Empties the cache whatever is marked or on loan. The parts are locked one after another, so a
// concurrent reader may find sessions gone while identities are still there.
boost::asio::awaitable<void> SignalStoreCache::clear_with_incarnation(StoreIncarnation incarnation) {
  // Raised before any lock: a restore that starts from now on carries a stale epoch.
  restore_epoch_.fetch_add(1, std::memory_order_acq_rel);
  {
    auto g = co_await sessions_mutex_.lock();  // queued restores are dropped, not applied
    std::lock_guard<std::mutex> q(pending_mutex_);
    // Read under the locks instead of taken from the increment above: if two resets overlap, the
    // state gets the latest epoch and agrees with restore_epoch_.
    const std::uint64_t epoch = restore_epoch_.load(std::memory_order_acquire);
    for (auto& r : pending_restores_) {
      if (r.applied) r.applied->store(false, std::memory_order_release);
    }
    pending_restores_.clear();
    restores_pending_.store(false, std::memory_order_release);
    sessions_.discard(incarnation, epoch);
  }
  {
    auto g = co_await identities_mutex_.lock();
    identities_.clear();
  }
  {
    auto g = co_await sender_keys_mutex_.lock();
    sender_keys_.discard(incarnation);
  }
  auto g = co_await deferred_mutex_.lock();
  deferred_.clear();
}

// Drops what is already written but, unlike clear(), keeps the epoch and the incarnation, so open
// loans can still be returned. Each part is emptied only if it has no marks of its own.
boost::asio::awaitable<void> SignalStoreCache::clear_after_flush() {
  {
    auto g = co_await lock_sessions();
    if (g->dirty.empty() && g->deleted.empty() && g->pre_wire.empty()) {
      g->clear_clean_entries();
      // Entries that remain are loans; as long as one is out, the noted pre-key removals are kept.
      if (g->entries.empty()) {
        auto d = co_await deferred_mutex_.lock();
        deferred_.clear();
      }
    }
  }
  {
    auto g = co_await identities_mutex_.lock();
    if (identities_.dirty.empty() && identities_.deleted.empty()) identities_.clear();
  }
  auto g = co_await sender_keys_mutex_.lock();
  // Deletions need no test of their own, since they are marked in dirty as well.
  if (sender_keys_.dirty.empty() && sender_keys_.pre_wire.empty()) sender_keys_.clear();
}

}  // namespace oriel::signal_store
