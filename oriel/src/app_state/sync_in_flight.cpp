#include "app_state/sync_in_flight.hpp"

#include <utility>

namespace oriel::app_state {

std::string_view debug_text(SyncHolder holder) { return holder == SyncHolder::Sync ? "Sync" : "PatchSend"; }

std::string_view debug_text(ScopeLost lost) { return lost == ScopeLost::Retired ? "Retired" : "Expired"; }

std::optional<ScopeLost> scope_lost(const SyncScope& scope, std::uint64_t current_generation) {
  if (current_generation != scope.generation) return ScopeLost::Retired;
  if (scope.deadline && oriel_core::time::Instant::now() >= *scope.deadline) return ScopeLost::Expired;
  return std::nullopt;
}

SyncInFlight::Guard::Guard(Guard&& o) noexcept
    : registry_(std::move(o.registry_)), generation_(o.generation_), name_(o.name_) {}

SyncInFlight::Guard& SyncInFlight::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    registry_ = std::move(o.registry_);
    generation_ = o.generation_;
    name_ = o.name_;
  }
  return *this;
}

void SyncInFlight::Guard::release() {
  if (auto registry = std::move(registry_)) registry->release(generation_, name_);
}

std::expected<SyncInFlight::Guard, SyncHolder> SyncInFlight::try_begin_as(oriel_appstate::PatchName name,
                                                                          SyncHolder holder) {
  const std::uint64_t g = counter_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(m_);
    auto& entry = map_[slot(name)];
    if (entry) return std::unexpected(entry->holder);
    entry = Entry{g, holder};
  }
  return Guard(shared_from_this(), g, name);
}

boost::asio::awaitable<SyncInFlight::Guard> SyncInFlight::begin(oriel_appstate::PatchName name, SyncHolder holder) {
  auto self = shared_from_this();
  for (;;) {
    auto listener = released_.listen();
    if (auto guard = try_begin_as(name, holder)) co_return std::move(*guard);
    co_await listener.wait();
  }
}

void SyncInFlight::clear() {
  {
    std::lock_guard lk(m_);
    map_.fill(std::nullopt);
  }
  released_.notify_waiters();
}

std::optional<SyncHolder> SyncInFlight::holder_of(oriel_appstate::PatchName name) const {
  std::lock_guard lk(m_);
  const auto& entry = map_[slot(name)];
  if (!entry) return std::nullopt;
  return entry->holder;
}

void SyncInFlight::release(std::uint64_t generation, oriel_appstate::PatchName name) {
  {
    std::lock_guard lk(m_);
    auto& entry = map_[slot(name)];
    if (entry && entry->generation == generation) entry.reset();
  }
  released_.notify_waiters();
}

}  // namespace oriel::app_state
