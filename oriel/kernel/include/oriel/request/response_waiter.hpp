#pragma once

// The client's table of pending answers, keyed by IQ id (IQ waiters) or by message id
// (participant-hash waiters of group sends), and the guard that takes a request's waiter
// out again however the request ends.
//
// Locking: the table lives in a GuardedResponseWaiterMap, one per client, shared by
// std::shared_ptr. Every ResponseWaiterMap member runs with its mutex held by the caller;
// the mutex is held only for map operations, never across a wait. Dropping an IQ waiter
// closes its answer slot; the waiting task is woken through its executor, never inline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel::request {

// An answer node as handed to its waiter.
using IqAnswer = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

namespace detail {
struct IqAnswerSlot;
}  // namespace detail

class IqAnswerSender;
class IqAnswerReceiver;

// A new slot for one answer: the table keeps the sender, the waiter the receiver. Either
// side may outlive the other (the slot is freed with the last one).
std::pair<IqAnswerSender, IqAnswerReceiver> iq_answer_slot();

// The table's side of an IQ waiter's answer slot. Move-only; dropping it unsent closes the
// slot and wakes a parked receiver (through its executor). Usable from any thread.
class IqAnswerSender {
 public:
  IqAnswerSender() = default;
  IqAnswerSender(IqAnswerSender&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  IqAnswerSender& operator=(IqAnswerSender&& o) noexcept;
  IqAnswerSender(const IqAnswerSender&) = delete;
  IqAnswerSender& operator=(const IqAnswerSender&) = delete;
  ~IqAnswerSender() {
    if (slot_ != nullptr) close();
  }

  // Hands `answer` to the receiver and wakes it if it is parked. Gives `answer` back when
  // the receiver is gone (or this sender was already used). The sender is spent either way.
  std::expected<void, IqAnswer> send(IqAnswer answer);
  // Whether the receiver is gone (a send would fail).
  bool is_closed() const;

 private:
  friend std::pair<IqAnswerSender, IqAnswerReceiver> iq_answer_slot();
  explicit IqAnswerSender(detail::IqAnswerSlot* slot) noexcept : slot_(slot) {}
  void close() noexcept;
  detail::IqAnswerSlot* slot_ = nullptr;
};

// The waiter's side. Move-only; one owner uses it at a time.
class IqAnswerReceiver {
 public:
  IqAnswerReceiver() = default;
  IqAnswerReceiver(IqAnswerReceiver&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  IqAnswerReceiver& operator=(IqAnswerReceiver&& o) noexcept;
  IqAnswerReceiver(const IqAnswerReceiver&) = delete;
  IqAnswerReceiver& operator=(const IqAnswerReceiver&) = delete;
  ~IqAnswerReceiver() {
    if (slot_ != nullptr) drop();
  }

  // The answer once sent, or RecvError once the sender is gone without sending. The
  // receiver must stay alive until the returned awaitable completes. A cancelled receive
  // completes with operation_aborted and loses nothing: the answer waits for the next one.
  boost::asio::awaitable<std::expected<IqAnswer, oriel_core::sync::oneshot::RecvError>> recv();
  // The answer if it is there (takes no lock then); Empty while it may still come, Closed
  // once it was taken or cannot come.
  std::expected<IqAnswer, oriel_core::sync::oneshot::TryRecvError> try_recv();

 private:
  friend std::pair<IqAnswerSender, IqAnswerReceiver> iq_answer_slot();
  explicit IqAnswerReceiver(detail::IqAnswerSlot* slot) noexcept : slot_(slot) {}
  void drop() noexcept;
  detail::IqAnswerSlot* slot_ = nullptr;
};

// A group send's wait for the server's ack, to compare the participant hash.
struct PhashWaiter {
  oriel_binary::Jid group;
  std::string expected_phash;
  // The map's phash_epoch at registration (set by insert_phash).
  std::uint64_t epoch = 0;
  // Handed back unchanged to the participant-hash check.
  std::uint8_t flag = 0;
};

// Iq: the sending side of the answer's slot. Phash: a participant-hash waiter.
using ResponseWaiter = std::variant<IqAnswerSender, PhashWaiter>;

struct ResponseWaiterEntry {
  std::uint64_t generation = 0;  // never 0
  ResponseWaiter waiter;

  bool is_iq() const noexcept { return waiter.index() == 0; }
  IqAnswerSender* iq() noexcept { return std::get_if<IqAnswerSender>(&waiter); }
  PhashWaiter* phash() noexcept { return std::get_if<PhashWaiter>(&waiter); }
};

class ResponseWaiterMap {
 public:
  // Advances the generation (even when it fails); when `id` is free stores the waiter under
  // it and returns the new generation, otherwise drops the new waiter and returns none,
  // leaving the existing entry untouched.
  std::optional<std::uint64_t> try_insert_guarded(std::string_view id, ResponseWaiter waiter);
  // Removes the entry under `id` only if it still carries `generation`.
  void remove_guarded(std::string_view id, std::uint64_t generation);
  // Removes and returns the entry under `id`, whatever its generation.
  std::optional<ResponseWaiterEntry> remove(std::string_view id);
  // Keeps every IQ entry; drops every participant-hash entry registered before `cutoff`.
  void drop_expired_phash(std::uint64_t cutoff);
  // Stores a participant-hash waiter under `message_id`, stamped with the current epoch
  // and a new generation; an entry already there is replaced (an IQ waiter's slot
  // closes). Returns the generation.
  std::uint64_t insert_phash(std::string message_id, PhashWaiter waiter);
  // One keepalive tick: drop_expired_phash(phash_epoch), then phash_epoch + 1. A
  // participant-hash waiter thus lives through at least one full tick.
  void tick_phash_epoch();
  // Drops every entry (an IQ waiter's slot closes) and returns how many. The generation
  // and the epoch keep their values.
  std::size_t clear_waiters();
  // Drops every IQ entry (closing its slot) and keeps the participant-hash ones; returns
  // how many were dropped.
  std::size_t drop_iq_waiters();

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool contains(std::string_view id) const noexcept { return find(id, hash_of(id)) != kNone; }
  std::uint64_t next_generation() const noexcept { return next_generation_; }
  std::uint64_t phash_epoch() const noexcept { return phash_epoch_; }

 private:
  struct Item {
    std::string id;
    std::uint64_t hash = 0;
    ResponseWaiterEntry entry;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  static std::uint64_t hash_of(std::string_view id) noexcept;
  std::uint64_t advance_generation() noexcept;
  // The position in index_ of the item under `id`, or kNone.
  std::size_t find(std::string_view id, std::uint64_t hash) const noexcept;
  // The position in index_ where an item with `hash` that is not there yet would go;
  // grows the index first if one more item would fill it over half.
  std::size_t free_position(std::uint64_t hash);
  // Stores a new item at free position `pos`.
  void place(std::size_t pos, std::string_view id, std::uint64_t hash, std::uint64_t generation, ResponseWaiter&& waiter);
  // Takes out the item at position `pos` and returns its entry.
  ResponseWaiterEntry take(std::size_t pos) noexcept;
  // Drops every entry for which `drop(entry)` holds; returns how many.
  template <class Drop>
  std::size_t drop_where(Drop drop);
  void rebuild_index() noexcept;
  void trim_spares() noexcept;

  // items_[0, count_) hold the entries, in no order; the few after them are emptied items
  // kept for reuse (their id buffers too), so that registering and handing over an answer
  // allocate nothing once the table is warm.
  std::vector<Item> items_;
  std::size_t count_ = 0;
  // Open addressing with linear probing over items_: 0 is free, else an item's index + 1.
  // Its size is zero or a power of two, and at most half of it is in use.
  std::vector<std::uint32_t> index_;
  std::uint64_t next_generation_ = 0;
  std::uint64_t phash_epoch_ = 0;
};

// The client's table with its mutex.
struct GuardedResponseWaiterMap {
  std::mutex mutex;
  ResponseWaiterMap map;
};
using SharedResponseWaiterMap = std::shared_ptr<GuardedResponseWaiterMap>;

// Removes the waiter it registered when destroyed, unless that entry is gone or a later
// request under the same id owns it by now. Takes the map's mutex itself. Move-only.
class ResponseWaiterGuard {
 public:
  ResponseWaiterGuard(std::string id, SharedResponseWaiterMap map, std::uint64_t generation)
      : id_(std::move(id)), map_(std::move(map)), generation_(generation) {}
  ResponseWaiterGuard(ResponseWaiterGuard&& o) noexcept = default;
  ResponseWaiterGuard& operator=(ResponseWaiterGuard&& o) noexcept;
  ResponseWaiterGuard(const ResponseWaiterGuard&) = delete;
  ResponseWaiterGuard& operator=(const ResponseWaiterGuard&) = delete;
  ~ResponseWaiterGuard() { reset(); }

  const std::string& id() const noexcept { return id_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // Removes the waiter now (as destruction would); later calls do nothing.
  void reset() noexcept;
  // Forgets the waiter without touching the table: for a waiter whose answer arrived, which
  // the intake took out of the table before handing it over.
  void release() noexcept { map_.reset(); }

 private:
  std::string id_;
  SharedResponseWaiterMap map_;
  std::uint64_t generation_ = 0;
};

// A registered IQ waiter: the guard that removes it and the receiving side of its slot.
struct IqRegistration {
  ResponseWaiterGuard guard;
  IqAnswerReceiver answer;
};

// Registers an IQ waiter under `id` (one lock of the map's mutex). DuplicateRequestId when
// an entry with that id is already waiting; the existing entry is untouched then.
std::expected<IqRegistration, IqError> register_iq_waiter(const SharedResponseWaiterMap& map, std::string id);

}  // namespace oriel::request
