#pragma once

// The write-behind buffer of message secrets. Producers (send and receive) put entries into
// an in-memory pending map and return; one background worker writes the whole map in one
// store batch; lookups see pending entries before they reach the store. The map is bounded
// by a high-water mark (4096 entries): a producer that reaches it waits until a batch has
// been written.
//
// Lifetimes and threads: shared by std::shared_ptr; every member may be called from any
// task or thread. The worker holds only a weak reference and ends with the buffer or when
// the buffer is closed. The backend and runtime are shared and outlive the buffer's tasks.
//
// Store errors: a failed batch stays pending (a newer merged value wins) and the worker
// tries again after a back-off of 1 s doubling to 60 s. `close_and_flush` (disconnect)
// switches to direct mode, where every queue call writes inline, makes one more write
// bounded by its budget and warns once with the number of secrets it could not write.
// In direct mode a producer at the mark waits until an inline write succeeds.
//
// Cancellation: a queue call cancelled while it waits for room loses nothing: its
// remaining entries are put into the map past the mark (with a warning) and written later.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oriel/store/records.hpp"
#include "oriel/store/traits.hpp"
#include "oriel_core/duration.hpp"
#include "oriel_core/runtime.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/sync/mutex.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::msg_secret_buffer {

using EntryPtr = std::shared_ptr<const store::MsgSecretEntry>;

// The pending map's key as borrowed texts: chat, sender, message id.
struct KeyRef {
  std::string_view chat;
  std::string_view sender;
  std::string_view id;
  friend bool operator==(const KeyRef&, const KeyRef&) = default;
};

// An owned key: the first entry stored under it keeps its texts alive.
struct Key {
  EntryPtr anchor;
  KeyRef ref() const;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeyRef& k) const noexcept;
  std::size_t operator()(const Key& k) const noexcept { return (*this)(k.ref()); }
};
struct KeyEq {
  using is_transparent = void;
  static KeyRef as_ref(const KeyRef& k) { return k; }
  static KeyRef as_ref(const Key& k) { return k.ref(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return as_ref(a) == as_ref(b);
  }
};

using PendingMap = std::unordered_map<Key, EntryPtr, KeyHash, KeyEq>;

enum class InsertOutcome : std::uint8_t { Stored, StoredMarkReached, Full };

// With the pending lock held: merges into an entry of the same key (secret replaced, expiry
// and message time merged; never grows the map, so it succeeds at the mark), else Full when
// the map holds `mark` or more entries (the entry stays with the caller), else inserts.
InsertOutcome try_insert_pending(PendingMap& map, const EntryPtr& entry, std::size_t mark);

class MsgSecretWriteBuffer : public std::enable_shared_from_this<MsgSecretWriteBuffer> {
 public:
  static constexpr std::size_t kHighWaterMark = 4096;
  static constexpr std::int64_t kFirstBackoffSecs = 1;
  static constexpr std::int64_t kMaxBackoffSecs = 60;

  // Empty map, no task started.
  static std::shared_ptr<MsgSecretWriteBuffer> create(std::shared_ptr<store::MsgSecretStore> store,
                                                      std::shared_ptr<oriel_core::runtime::Runtime> runtime);

  // Put the entries into the map with back-pressure, then wake the worker (or, in direct
  // mode, write now). Waits for the store only at the mark and in direct mode.
  boost::asio::awaitable<void> queue(std::vector<store::MsgSecretEntry> entries);
  boost::asio::awaitable<void> queue_one(store::MsgSecretEntry entry);

  // The pending secret (a fresh copy of its bytes) and message time under the key; only
  // the map is read.
  std::optional<std::pair<std::vector<std::uint8_t>, std::int64_t>> lookup(std::string_view chat,
                                                                           std::string_view sender,
                                                                           std::string_view message_id) const;

  // Normal mode: start or wake the worker. Direct mode: write everything pending now.
  boost::asio::awaitable<void> schedule_or_flush();
  // Writes batches until nothing is left; false when a write failed (that batch stays
  // pending and this pass ends).
  boost::asio::awaitable<bool> flush();
  // Disconnect: direct mode from now on, the worker's channel closed, then one flush bounded
  // by `budget`; secrets still unwritten are counted in one warning.
  boost::asio::awaitable<void> close_and_flush(oriel_core::Duration budget = oriel_core::Duration::from_secs(5));

  std::size_t pending_len() const;
  bool is_direct() const { return direct_flush_.load(std::memory_order_acquire); }

 private:
  struct Unit {};
  friend class QueuedEntries;
  enum class Pass : std::uint8_t { Nothing, Written, Failed };

  MsgSecretWriteBuffer(std::shared_ptr<store::MsgSecretStore> store,
                       std::shared_ptr<oriel_core::runtime::Runtime> runtime);
  boost::asio::awaitable<void> queue_iter(std::vector<store::MsgSecretEntry> entries);
  void schedule_drain();
  boost::asio::awaitable<Pass> flush_pending_once();
  void finish_batch(std::vector<EntryPtr> batch);
  static oriel_core::runtime::Task worker(std::weak_ptr<MsgSecretWriteBuffer> weak,
                                          oriel_core::sync::mpsc::Receiver<Unit> rx);

  std::mutex wake_mutex_;
  std::optional<oriel_core::sync::mpsc::Sender<Unit>> wake_tx_;
  std::optional<oriel_core::sync::mpsc::Receiver<Unit>> wake_rx_;
  std::shared_ptr<store::MsgSecretStore> store_;
  std::shared_ptr<oriel_core::runtime::Runtime> runtime_;
  mutable std::mutex pending_mutex_;
  PendingMap pending_;
  const std::size_t mark_ = kHighWaterMark;
  oriel_core::sync::Notify space_freed_;
  oriel_core::sync::Mutex flush_lock_;
  std::atomic<bool> direct_flush_{false};
  std::atomic<bool> worker_started_{false};
};

}  // namespace oriel::msg_secret_buffer
