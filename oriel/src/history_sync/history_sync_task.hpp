#pragma once

// One history-sync notification queued for the sync worker, with its entry in the
// activity record (ended when the task is dropped).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history_sync/activity.hpp"
#include "oriel_core/messages/inspection.hpp"

namespace oriel::history_sync {

// A stored notification's row as it was when its task was queued.
struct StoredRunState {
  std::uint32_t attempts = 0;  // runs counted (see HistorySyncService::kMaxAttempts)
  bool receipt_sent = false;
  std::int64_t accepted_at = 0;  // Unix seconds
  std::int64_t refused_at = 0;   // Unix seconds of the last counted refusal (0: none)
};

// The notification behind a stored row, queued for the worker.
struct HistorySyncTask {
  std::string message_id;
  // The notification as handed over with its new row (then `row` is that row's state);
  // none for a row stored before, which the task reads when it starts.
  std::optional<oriel_core::messages::DetachedHistorySync> history;
  HistorySyncTaskTracker tracker;
  StoredRunState row{};
  // With `history`: the name of its blob across copies, worked out once at the hand-over.
  std::vector<std::uint8_t> blob_key{};
};

}  // namespace oriel::history_sync
