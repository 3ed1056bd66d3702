#include "history_sync/activity.hpp"

#include <limits>

namespace oriel::history_sync {

namespace {
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

HistorySyncTaskTracker HistorySyncActivity::begin(std::uint64_t payload_bytes) {
  std::lock_guard lock(mu_);
  counts_.active_tasks = add_sat(counts_.active_tasks, 1);
  counts_.payload_bytes = add_sat(counts_.payload_bytes, payload_bytes);
  return HistorySyncTaskTracker(shared_from_this(), counts_.generation, payload_bytes);
}

void HistorySyncActivity::reset() {
  {
    std::lock_guard lock(mu_);
    ++counts_.generation;
    counts_.active_tasks = 0;
    counts_.payload_bytes = 0;
  }
  idle_.notify_waiters();
}

HistorySyncActivity::Counts HistorySyncActivity::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

HistorySyncTaskTracker& HistorySyncTaskTracker::operator=(HistorySyncTaskTracker&& o) noexcept {
  if (this != &o) {
    end();
    activity_ = std::move(o.activity_);
    generation_ = o.generation_;
    payload_bytes_ = o.payload_bytes_;
  }
  return *this;
}

void HistorySyncTaskTracker::set_payload_bytes(std::uint64_t n) {
  if (activity_) {
    std::lock_guard lock(activity_->mu_);
    auto& c = activity_->counts_;
    if (c.generation == generation_) {
      if (n > payload_bytes_) c.payload_bytes = add_sat(c.payload_bytes, n - payload_bytes_);
      else c.payload_bytes = sub_floor(c.payload_bytes, payload_bytes_ - n);
    }
  }
  payload_bytes_ = n;
}

void HistorySyncTaskTracker::end() {
  auto activity = std::move(activity_);
  if (!activity) return;
  bool wake = false;
  {
    std::lock_guard lock(activity->mu_);
    auto& c = activity->counts_;
    if (c.generation == generation_) {
      c.payload_bytes = sub_floor(c.payload_bytes, payload_bytes_);
      c.active_tasks = sub_floor(c.active_tasks, 1);
      wake = c.active_tasks == 0;
    }
  }
  if (wake) activity->idle_.notify_waiters();
}

}  // namespace oriel::history_sync
