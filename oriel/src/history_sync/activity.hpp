#pragma once

// How many history-sync tasks are under way and how many payload bytes they hold, with a
// wake-up for waiters once none is left. Each queued task carries a tracker, its entry in
// the record; a reset at the end of a connection starts a new generation, after which the
// trackers of the earlier one change nothing. One mutex, held for a few steps only; the
// wake-ups are given after it is released.

#include <cstdint>
#include <memory>
#include <mutex>

#include "oriel_core/sync/notify.hpp"

namespace oriel::history_sync {

class HistorySyncTaskTracker;

class HistorySyncActivity : public std::enable_shared_from_this<HistorySyncActivity> {
 public:
  struct Counts {
    std::uint64_t generation = 0;
    std::uint64_t active_tasks = 0;
    std::uint64_t payload_bytes = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  static std::shared_ptr<HistorySyncActivity> create() { return std::shared_ptr<HistorySyncActivity>(new HistorySyncActivity()); }

  HistorySyncTaskTracker begin(std::uint64_t payload_bytes);
  void reset();
  Counts counts() const;
  // Woken at every reset and when the last tracked task of the generation ends.
  oriel_core::sync::Notify::Listener listen() { return idle_.listen(); }

 private:
  friend class HistorySyncTaskTracker;
  HistorySyncActivity() = default;

  mutable std::mutex mu_;
  Counts counts_;
  oriel_core::sync::Notify idle_;
};

// Move-only; ended exactly once, when destroyed (a moved-from tracker ends nothing).
class HistorySyncTaskTracker {
 public:
  HistorySyncTaskTracker() = default;
  HistorySyncTaskTracker(HistorySyncTaskTracker&& o) noexcept = default;
  HistorySyncTaskTracker& operator=(HistorySyncTaskTracker&& o) noexcept;
  HistorySyncTaskTracker(const HistorySyncTaskTracker&) = delete;
  HistorySyncTaskTracker& operator=(const HistorySyncTaskTracker&) = delete;
  ~HistorySyncTaskTracker() { end(); }

  void set_payload_bytes(std::uint64_t payload_bytes);
  std::uint64_t payload_bytes() const noexcept { return payload_bytes_; }

 private:
  friend class HistorySyncActivity;
  HistorySyncTaskTracker(std::shared_ptr<HistorySyncActivity> a, std::uint64_t g, std::uint64_t b)
      : activity_(std::move(a)), generation_(g), payload_bytes_(b) {}
  void end();

  std::shared_ptr<HistorySyncActivity> activity_;
  std::uint64_t generation_ = 0;
  std::uint64_t payload_bytes_ = 0;
};

}  // namespace oriel::history_sync
