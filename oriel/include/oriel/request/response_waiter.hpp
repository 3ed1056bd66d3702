#pragma once

// The client's table of pending answers, keyed by IQ id (IQ waiters) or by message id
// (participant-hash waiters of group sends), and the guard that takes a request's waiter
// out again however the request ends.
//
// Locking: the table lives in a GuardedResponseWaiterMap, one per client, shared by
// std::shared_ptr. Every ResponseWaiterMap member runs with its mutex held by the caller;
// the mutex is held only for map operations, never across a wait. Dropping an IQ waiter
// closes its channel; the waiting task is woken through its executor, never inline.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "oriel/request/iq_error.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/sync/oneshot.hpp"

namespace oriel::request {

// An answer node as handed to its waiter.
using IqAnswer = std::shared_ptr<const oriel_binary::OwnedNodeRef>;
using IqAnswerSender = oriel_core::sync::oneshot::Sender<IqAnswer>;
using IqAnswerReceiver = oriel_core::sync::oneshot::Receiver<IqAnswer>;

// A group send's wait for the server's ack, to compare the participant hash.
struct PhashWaiter {
  oriel_binary::Jid group;
  std::string expected_phash;
  // The map's phash_epoch at registration (set by insert_phash).
  std::uint64_t epoch = 0;
  // Handed back unchanged to the participant-hash check.
  std::uint8_t flag = 0;
};

// Iq: the sending half of the answer's one-shot channel. Phash: a participant-hash waiter.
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
  std::optional<std::uint64_t> try_insert_guarded(std::string id, ResponseWaiter waiter);
  // Removes the entry under `id` only if it still carries `generation`.
  void remove_guarded(std::string_view id, std::uint64_t generation);
  // Removes and returns the entry under `id`, whatever its generation.
  std::optional<ResponseWaiterEntry> remove(std::string_view id);
  // Keeps every IQ entry; drops every participant-hash entry registered before `cutoff`.
  void drop_expired_phash(std::uint64_t cutoff);
  // Stores a participant-hash waiter under `message_id`, stamped with the current epoch
  // and a new generation; an entry already there is replaced (an IQ waiter's channel
  // closes). Returns the generation.
  std::uint64_t insert_phash(std::string message_id, PhashWaiter waiter);
  // One keepalive tick: drop_expired_phash(phash_epoch), then phash_epoch + 1. A
  // participant-hash waiter thus lives through at least one full tick.
  void tick_phash_epoch();
  // Replaces the table by an empty one and returns how many entries were dropped. The
  // generation and the epoch keep their values.
  std::size_t clear_waiters();
  // Drops every IQ entry (closing its channel) and keeps the participant-hash ones; returns
  // how many were dropped.
  std::size_t drop_iq_waiters();

  std::size_t size() const noexcept { return waiters_.size(); }
  bool empty() const noexcept { return waiters_.empty(); }
  bool contains(std::string_view id) const { return waiters_.find(id) != waiters_.end(); }
  std::uint64_t next_generation() const noexcept { return next_generation_; }
  std::uint64_t phash_epoch() const noexcept { return phash_epoch_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::uint64_t advance_generation() noexcept;

  std::unordered_map<std::string, ResponseWaiterEntry, Hash, std::equal_to<>> waiters_;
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

// A registered IQ waiter: the guard that removes it and the receiving half of its channel.
struct IqRegistration {
  ResponseWaiterGuard guard;
  IqAnswerReceiver answer;
};

// Registers an IQ waiter under `id` (one lock of the map's mutex). DuplicateRequestId when
// an entry with that id is already waiting; the existing entry is untouched then.
std::expected<IqRegistration, IqError> register_iq_waiter(const SharedResponseWaiterMap& map, std::string id);

}  // namespace oriel::request
