#pragma once

// SignalStoreCache: the client's write-back cache of Signal state (sessions, peer identity
// keys, sender keys) in front of the store backend, with the deferred one-time pre-key
// removals and the named locks the protocol code shares.
//
// Each kind lives in its own state behind its own async mutex; no operation holds two of
// them at once. Nested locks, always in this order: sessions -> pending restores (a short
// blocking mutex, never held across a wait); sessions -> deferred pre-key removals (flush,
// clear_after_flush, roll_back_session); a sender-key name's named lock -> sender keys
// (delete_sender_key).
//
// Lifetimes: the cache is shared (std::shared_ptr) by the client, the store adapters and
// the flush. Async operations take the backend by shared_ptr and copy their arguments, so
// nothing the caller passes must outlive the call except the cache itself, which must
// outlive every awaitable it returns.
//
// Cancellation: an async operation cancelled while waiting for a lock changes nothing; one
// cancelled during a backend call leaves the cache as before that call (a flush leaves the
// marks as after a failure at that point).
//
// The `try_` operations, restore, cancel and drain never suspend: one attempt on the lock,
// else (restore, cancel) the hand-back is queued and the next lock_sessions applies it.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/store/traits.hpp"
#include "oriel_core/error.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/local_field.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "oriel_signal/protocol/state/session.hpp"

namespace oriel::signal_store {

using oriel_signal::ProtocolAddress;
using oriel_signal::protocol::SenderKeyRecord;
using oriel_signal::protocol::state::SessionRecord;
using StoreIncarnation = oriel_signal::protocol::local_field::StoreIncarnation;

// Errors of the cache: the store's (or the codec's) error, kept with its dynamic type.
using BoxedError = std::shared_ptr<const oriel_core::Error>;
template <class T>
using CacheResult = std::expected<T, BoxedError>;

// An interned key: one immutable text object shared by an entry and every set naming it.
using Key = std::shared_ptr<const std::string>;

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const Key& k) const noexcept { return (*this)(std::string_view(*k)); }
};
struct KeyEq {
  using is_transparent = void;
  static std::string_view v(std::string_view s) { return s; }
  static std::string_view v(const Key& k) { return *k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return v(a) == v(b);
  }
};
template <class V>
using KeyMap = std::unordered_map<Key, V, KeyHash, KeyEq>;
using KeySet = std::unordered_set<Key, KeyHash, KeyEq>;

// 16 random bytes from the operating system's source.
StoreIncarnation new_store_incarnation();
// True when `address` is longer than `user`, starts with it, and the next character is
// '@' or ':'.
bool protocol_address_matches_user(std::string_view address, std::string_view user);
// The eviction threshold: budget + max(budget / 8, 16), saturating.
std::size_t eviction_threshold(std::size_t budget);

struct SessionEntry {
  enum class Kind : std::uint8_t { Present, Tombstone, CheckedOut };
  Kind kind = Kind::Tombstone;
  // Present: the record. CheckedOut: possibly the emptied allocation of the record taken
  // out, kept for its return (never read as a record).
  std::shared_ptr<SessionRecord> record;
  bool had_record = false;                // CheckedOut only
  std::uint64_t token = 0;                // CheckedOut only, never 0
  // The order of the record's last put in this process (0: read from the store, never put);
  // kept while the entry is checked out.
  std::uint64_t written = 0;
};

// The answer of SessionStoreState::checkout.
struct CheckoutResult {
  enum class Kind : std::uint8_t { Taken, NoRecord, AlreadyCheckedOut, Miss };
  Kind kind = Kind::Miss;
  std::optional<SessionRecord> record;  // Taken only
  std::uint64_t token = 0;
  std::uint64_t epoch = 0;
};

// A record out of the cache for update: the record (none when there is no session), the
// token the hand-back presents, and the epoch of the checkout.
struct SessionCheckoutLoan {
  std::optional<SessionRecord> record;
  std::uint64_t token = 0;
  std::uint64_t epoch = 0;
};

class SessionStoreState {
 public:
  KeyMap<SessionEntry> entries;
  KeySet dirty;
  KeySet deleted;
  KeySet pre_wire;
  StoreIncarnation store_incarnation{};
  std::uint64_t epoch = 0;
  std::uint64_t next_checkout_token = 1;
  std::uint64_t write_clock = 0;

  Key key_for(std::string_view address) const;
  // The `written` order of the address's entry, 0 when it is not cached or holds no record.
  std::uint64_t written_order(std::string_view address) const;
  // Present under the key, dirty, not deleted; a record asking for durability before the
  // wire has its flag cleared and joins pre_wire.
  void put(std::string_view address, SessionRecord record);
  void put_with_key(const Key& key, SessionRecord&& record);
  // The put on an entry already found (its key the stored one).
  void put_at(SessionEntry& entry, const Key& key, SessionRecord&& record);
  // Tombstone, deleted, not dirty (pre_wire untouched: the flush clears it).
  void delete_(std::string_view address);
  void evict_if_needed(std::size_t budget);
  // Drops every entry that is not checked out.
  void clear_clean_entries();
  // Empties everything (checked-out entries too) and starts the given incarnation and epoch.
  void discard(const StoreIncarnation& incarnation, std::uint64_t new_epoch);
  CheckoutResult checkout(std::string_view address);
  std::uint64_t allocate_token();
};

class ByteStoreState {
 public:
  KeyMap<std::shared_ptr<const std::vector<std::uint8_t>>> entries;  // null: tombstone
  KeySet dirty;
  KeySet deleted;

  Key key_for(std::string_view address) const;
  // Nothing happens when the cached bytes are equal.
  void put_dedup(std::string_view address, std::span<const std::uint8_t> bytes);
  void delete_(std::string_view address);
  void evict_if_needed(std::size_t budget);
  void clear();
};

class SenderKeyStoreState {
 public:
  KeyMap<std::shared_ptr<SenderKeyRecord>> entries;  // null: tombstone
  KeySet dirty;  // puts and deletes alike
  KeySet pre_wire;
  StoreIncarnation store_incarnation{};

  Key key_for(std::string_view name) const;
  void put(std::string_view name, SenderKeyRecord record);
  void delete_(std::string_view name);
  void evict_if_needed(std::size_t budget);
  void clear();
  void discard(const StoreIncarnation& incarnation);
};

// A hand-back queued while the sessions lock was busy; no record means a cancel.
struct PendingSessionRestore {
  std::optional<SessionRecord> record;
  Key address;
  std::uint64_t token = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<std::atomic<bool>> applied;
  bool had_record = false;
};

enum class CheckoutRestoreOutcome : std::uint8_t { Restored, Rejected, Queued };
struct CheckoutRestore {
  CheckoutRestoreOutcome outcome = CheckoutRestoreOutcome::Rejected;
  std::shared_ptr<std::atomic<bool>> applied;  // Queued only
};

// An address's session as it was before a change that may have to be taken back
// (SignalStoreCache::roll_back_session).
struct SessionRollback {
  std::optional<SessionRecord> record;          // none: no session
  std::uint64_t written = 0;                    // the record's `written` order then
  std::vector<std::uint32_t> prekey_removals;  // the removals deferred for the address then
};

// A one-attempt answer: none when the cache cannot answer without waiting.
enum class TryAnswer : std::uint8_t { Yes, No, WouldBlock };

class SignalStoreCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 2000;

  // The sessions state under its held lock. Movable; releases on destruction.
  class SessionsGuard {
   public:
    SessionStoreState& operator*() const { return *state_; }
    SessionStoreState* operator->() const { return state_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class SignalStoreCache;
    SessionsGuard(oriel_core::sync::Mutex::Guard g, SessionStoreState* s) : guard_(std::move(g)), state_(s) {}
    oriel_core::sync::Mutex::Guard guard_;
    SessionStoreState* state_;
  };

  explicit SignalStoreCache(std::size_t max_entries = kDefaultMaxEntries);
  static std::shared_ptr<SignalStoreCache> with_max_entries(std::size_t max_entries);
  SignalStoreCache(const SignalStoreCache&) = delete;
  SignalStoreCache& operator=(const SignalStoreCache&) = delete;

  std::size_t max_entries() const { return max_entries_; }

  // ---- sessions ----
  // The held sessions lock, after every queued restore was decided.
  boost::asio::awaitable<SessionsGuard> lock_sessions();
  boost::asio::awaitable<void> put_session(ProtocolAddress address, SessionRecord record);
  boost::asio::awaitable<void> delete_session(ProtocolAddress address);
  // Read-through: Present yes, Tombstone no, CheckedOut its had_record.
  boost::asio::awaitable<CacheResult<bool>> has_session(ProtocolAddress address,
                                                         std::shared_ptr<store::SignalStore> backend);
  // Read-through without checkout: a tombstone or a checked-out entry gives none.
  boost::asio::awaitable<CacheResult<std::shared_ptr<SessionRecord>>> peek_session(
      ProtocolAddress address, std::shared_ptr<store::SignalStore> backend);
  // Takes the record out for update; a second checkout of the same address fails with
  // "session is already checked out".
  boost::asio::awaitable<CacheResult<SessionCheckoutLoan>> checkout_session(
      ProtocolAddress address, std::shared_ptr<store::SignalStore> backend);
  // None: the lock was busy or the address is not cached (a token is used up all the same).
  std::optional<CacheResult<SessionCheckoutLoan>> try_checkout_session(const ProtocolAddress& address);
  CheckoutRestore restore_session_from_checkout(const ProtocolAddress& address, SessionRecord record,
                                                std::uint64_t token, std::uint64_t epoch, bool had_record);
  void cancel_session_checkout(const ProtocolAddress& address, std::uint64_t token, std::uint64_t epoch);
  // Applies or drops every queued restore; the caller holds the sessions lock.
  void drain_session_restores(SessionStoreState& state);
  // Decodes a stored row; an unreadable row is logged (redacted) and gives none.
  static std::optional<SessionRecord> decode_stored_session(std::string_view address,
                                                            std::span<const std::uint8_t> bytes,
                                                            const StoreIncarnation& incarnation);
  TryAnswer try_has_session(const ProtocolAddress& address);
  // The record back when the lock was busy.
  std::optional<SessionRecord> try_put_session(const ProtocolAddress& address, SessionRecord record);

  // ---- identities ----
  // Read-through: the cached bytes, none for a known absence.
  boost::asio::awaitable<CacheResult<std::shared_ptr<const std::vector<std::uint8_t>>>> get_identity(
      ProtocolAddress address, std::shared_ptr<store::SignalStore> backend);
  boost::asio::awaitable<void> put_identity(ProtocolAddress address, std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<void> delete_identity(ProtocolAddress address);
  // No answer (lock busy or not cached), or the cached value (null shared_ptr: known absent).
  std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> try_get_identity(const ProtocolAddress& address);
  // False when the lock was busy (nothing changes).
  bool try_put_identity(const ProtocolAddress& address, std::span<const std::uint8_t> bytes);

  // ---- sender keys ----
  // Read-through holding the sender-key lock across the store read; an undecodable row fails.
  boost::asio::awaitable<CacheResult<std::shared_ptr<SenderKeyRecord>>> get_sender_key(
      std::string name, std::shared_ptr<store::SignalStore> backend);
  boost::asio::awaitable<void> put_sender_key(std::string name, SenderKeyRecord record);
  boost::asio::awaitable<void> delete_sender_key(std::string name);
  // The sender-key state's own lock (for load paths that hold it across a read).
  oriel_core::sync::Mutex& sender_keys_mutex() { return sender_keys_mutex_; }

  // ---- pre-keys, locks, queries ----
  // Records that the one-time pre-key `id` is to be removed once `address`'s session is stored.
  boost::asio::awaitable<void> remove_prekey(std::string address, std::uint32_t id);
  // The shared lock of the name, made on first use; a full map first drops unused locks.
  boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> shared_named_lock(std::string name);
  boost::asio::awaitable<std::shared_ptr<oriel_core::sync::Mutex>> session_setup_lock(std::string name);
  boost::asio::awaitable<bool> has_pending_pairwise_writes_for_user(std::string user);
  boost::asio::awaitable<bool> needs_pre_wire_flush();
  boost::asio::awaitable<CacheResult<bool>> has_state_for_user(std::string user,
                                                               std::shared_ptr<store::SignalStore> backend);

  // ---- rolling back a session change ----
  // The address's session (read through) and its deferred pre-key removals as they are
  // now, for roll_back_session; none while the entry is checked out.
  boost::asio::awaitable<CacheResult<std::optional<SessionRollback>>> save_session_for_rollback(
      ProtocolAddress address, std::shared_ptr<store::SignalStore> backend);
  // The `written` order of the address's record while it is not flushed yet, else 0.
  boost::asio::awaitable<std::uint64_t> unflushed_session_order(ProtocolAddress address);
  // When the address still holds the unflushed record of order `written`: puts `saved`
  // back, marked for the next flush (no record: a deletion), and forgets the pre-key
  // removals deferred for the address since. False, with nothing changed, otherwise.
  boost::asio::awaitable<bool> roll_back_session(ProtocolAddress address, SessionRollback saved,
                                                 std::uint64_t written);

  // ---- reset and write-back ----
  boost::asio::awaitable<void> clear();
  boost::asio::awaitable<void> clear_with_incarnation(StoreIncarnation incarnation);
  // Drops clean state only; a kind with anything still to write is left alone.
  boost::asio::awaitable<void> clear_after_flush();
  // Writes every marked change to the store: sessions, deferred pre-key removals,
  // identities, sender keys, in that order; the first failure ends it with its marks kept.
  boost::asio::awaitable<CacheResult<void>> flush(std::shared_ptr<store::SignalStore> backend);

  // Test seams: direct looks at the states (the caller must not race other users).
  SessionStoreState& sessions_state_for_test() { return sessions_; }
  ByteStoreState& identities_state_for_test() { return identities_; }
  SenderKeyStoreState& sender_keys_state_for_test() { return sender_keys_; }
  std::unordered_map<std::uint32_t, std::string>& deferred_prekey_removals_for_test() { return deferred_; }
  std::size_t named_lock_count_for_test() const { return named_locks_.size(); }
  std::uint64_t restore_epoch() const { return restore_epoch_.load(std::memory_order_acquire); }
  oriel_core::sync::Mutex& sessions_mutex_for_test() { return sessions_mutex_; }

 private:
  // `record` null: a cancel.
  bool apply_restore(SessionStoreState& state, std::string_view address, SessionRecord* record, std::uint64_t token,
                     std::uint64_t epoch, bool had_record);
  boost::asio::awaitable<CacheResult<SessionEntry>> read_session_entry(ProtocolAddress address,
                                                                     std::shared_ptr<store::SignalStore> backend);
  boost::asio::awaitable<CacheResult<void>> flush_sessions(std::shared_ptr<store::SignalStore> backend);
  boost::asio::awaitable<CacheResult<void>> flush_identities(std::shared_ptr<store::SignalStore> backend);
  boost::asio::awaitable<CacheResult<void>> flush_sender_keys(std::shared_ptr<store::SignalStore> backend);

  oriel_core::sync::Mutex sessions_mutex_;
  SessionStoreState sessions_;
  oriel_core::sync::Mutex identities_mutex_;
  ByteStoreState identities_;
  oriel_core::sync::Mutex sender_keys_mutex_;
  SenderKeyStoreState sender_keys_;
  oriel_core::sync::Mutex deferred_mutex_;
  std::unordered_map<std::uint32_t, std::string> deferred_;
  oriel_core::sync::Mutex named_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<oriel_core::sync::Mutex>> named_locks_;
  std::atomic<std::uint64_t> restore_epoch_{0};
  std::mutex pending_mutex_;
  std::vector<PendingSessionRestore> pending_restores_;
  std::atomic<bool> restores_pending_{false};
  std::size_t max_entries_;
};

}  // namespace oriel::signal_store
