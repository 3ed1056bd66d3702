#pragma once

// Which sync works on an app-state collection: at most one holder per collection, taken
// before a sync fetches and applies patches and released when it is done. Every attempt
// draws a fresh generation, and an entry goes only with the guard of the same generation,
// so a guard from before a clear leaves a newer holder alone. Any thread; no await happens
// under the lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_state/sync_types.hpp"
#include "oriel_appstate/patch_decode.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel::app_state {

enum class SyncHolder : std::uint8_t { Sync, PatchSend };
std::string_view debug_text(SyncHolder holder);

class SyncInFlight : public std::enable_shared_from_this<SyncInFlight> {
 public:
  // Proof that its owner holds one collection; dropping it releases the collection.
  class Guard {
   public:
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Releases now (once).
    void release();
    oriel_appstate::PatchName name() const { return name_; }

   private:
    friend class SyncInFlight;
    Guard(std::shared_ptr<SyncInFlight> registry, std::uint64_t generation, oriel_appstate::PatchName name)
        : registry_(std::move(registry)), generation_(generation), name_(name) {}
    std::shared_ptr<SyncInFlight> registry_;
    std::uint64_t generation_ = 0;
    oriel_appstate::PatchName name_ = oriel_appstate::PatchName::Unknown;
  };

  static std::shared_ptr<SyncInFlight> create() { return std::shared_ptr<SyncInFlight>(new SyncInFlight()); }

  // A guard, or the holder that has the collection.
  std::expected<Guard, SyncHolder> try_begin_as(oriel_appstate::PatchName name, SyncHolder holder);
  // Waits until the collection is free; callers bound it with a timeout.
  boost::asio::awaitable<Guard> begin(oriel_appstate::PatchName name, SyncHolder holder);
  // Forgets every holder and wakes every waiter; guards held stay valid and free nothing.
  void clear();
  // The collection's holder, if any.
  std::optional<SyncHolder> holder_of(oriel_appstate::PatchName name) const;

 private:
  SyncInFlight() = default;
  void release(std::uint64_t generation, oriel_appstate::PatchName name);

  struct Entry {
    std::uint64_t generation = 0;
    SyncHolder holder = SyncHolder::Sync;
  };
  // One slot per collection name (Unknown included), so taking and freeing one allocates
  // nothing.
  static constexpr std::size_t kSlots = static_cast<std::size_t>(oriel_appstate::PatchName::Unknown) + 1;
  static std::size_t slot(oriel_appstate::PatchName name) { return static_cast<std::size_t>(name) % kSlots; }
  mutable std::mutex m_;  // held for one slot operation only
  std::array<std::optional<Entry>, kSlots> map_{};
  std::atomic<std::uint64_t> counter_{0};
  oriel_core::sync::Notify released_;
};

// Why a scope no longer holds: its connection was replaced (tested first) or its deadline
// is reached.
enum class ScopeLost : std::uint8_t { Retired, Expired };
std::string_view debug_text(ScopeLost lost);
std::optional<ScopeLost> scope_lost(const SyncScope& scope, std::uint64_t current_generation);

}  // namespace oriel::app_state
