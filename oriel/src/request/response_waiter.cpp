/*
 * Keeps a map from request id to the waiter for its answer, each entry stamped with a generation.
 * register_iq_waiter inserts under the map's mutex and returns a guard whose reset removes the
 * entry again. Removal through a guard compares generations, so a guard left from an earlier entry
 * cannot remove a newer one under the same id. The map's methods take no lock themselves; the
 * caller holds the mutex.
 */
#include "oriel/request/response_waiter.hpp"

#include <limits>

namespace oriel::request {

std::size_t ResponseWaiterMap::Hash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

std::uint64_t ResponseWaiterMap::advance_generation() noexcept {
  // After the maximum the count goes back to 1, so 0 is never handed out.
  next_generation_ = next_generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : next_generation_ + 1;
  return next_generation_;
}

std::optional<std::uint64_t> ResponseWaiterMap::try_insert_guarded(std::string id, ResponseWaiter waiter) {
  const std::uint64_t generation = advance_generation();
  auto [it, inserted] = waiters_.try_emplace(std::move(id), ResponseWaiterEntry{generation, std::move(waiter)});
  if (!inserted) return std::nullopt;  // `waiter` was not moved from; it is dropped here
  return generation;
}

void ResponseWaiterMap::remove_guarded(std::string_view id, std::uint64_t generation) {
  if (waiters_.empty()) return;
  auto it = waiters_.find(id);
  if (it != waiters_.end() && it->second.generation == generation) waiters_.erase(it);
}

std::optional<ResponseWaiterEntry> ResponseWaiterMap::remove(std::string_view id) {
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return std::nullopt;
  ResponseWaiterEntry entry = std::move(it->second);
  waiters_.erase(it);
  return entry;
}

void ResponseWaiterMap::drop_expired_phash(std::uint64_t cutoff) {
  std::erase_if(waiters_, [cutoff](const auto& kv) {
    const auto* p = std::get_if<PhashWaiter>(&kv.second.waiter);
    return p != nullptr && p->epoch < cutoff;
  });
}

// A waiter already under this id is replaced, and the new generation makes removal by the old one
// do nothing.
std::uint64_t ResponseWaiterMap::insert_phash(std::string message_id, PhashWaiter waiter) {
  const std::uint64_t generation = advance_generation();
  waiter.epoch = phash_epoch_;
  waiters_.insert_or_assign(std::move(message_id), ResponseWaiterEntry{generation, std::move(waiter)});
  return generation;
}

// A waiter inserted at epoch 5 survives the tick from 5 to 6 and is dropped by the next one, whose
// cutoff is 6.
void ResponseWaiterMap::tick_phash_epoch() {
  drop_expired_phash(phash_epoch_);
  ++phash_epoch_;
}

std::size_t ResponseWaiterMap::clear_waiters() {
  const std::size_t n = waiters_.size();
  decltype(waiters_) empty;
  // The map is already empty when the old waiters are destroyed on return.
  waiters_.swap(empty);
  return n;
}

std::size_t ResponseWaiterMap::drop_iq_waiters() {
  return std::erase_if(waiters_, [](const auto& kv) { return kv.second.is_iq(); });
}

ResponseWaiterGuard& ResponseWaiterGuard::operator=(ResponseWaiterGuard&& o) noexcept {
  if (this != &o) {
    // The entry guarded so far goes first, while id_ and generation_ still name it.
    reset();
    id_ = std::move(o.id_);
    map_ = std::move(o.map_);
    generation_ = o.generation_;
  }
  return *this;
}

void ResponseWaiterGuard::reset() noexcept {
  if (!map_) return;
  // Taking map_ makes a second reset return at once; the local handle outlives the lock declared
  // after it.
  auto map = std::move(map_);
  std::lock_guard lock(map->mutex);
  map->map.remove_guarded(id_, generation_);
}

std::expected<IqRegistration, IqError> register_iq_waiter(const SharedResponseWaiterMap& map, std::string id) {
  auto [tx, rx] = oriel_core::sync::oneshot::channel<IqAnswer>();
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(map->mutex);
    generation = map->map.try_insert_guarded(id, std::move(tx));
  }
  if (!generation) return std::unexpected(IqError::duplicate_request_id(std::move(id)));
  return IqRegistration{ResponseWaiterGuard(std::move(id), map, *generation), std::move(rx)};
}

}  // namespace oriel::request
