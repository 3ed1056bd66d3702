#pragma once

// One history-sync notification queued for the sync worker, with its entry in the
// activity record (ended when the task is dropped).

#include <cstdint>
#include <optional>
#include <string>

#include "history_sync/activity.hpp"
#include "oriel_core/messages/inspection.hpp"

namespace oriel::history_sync {

// A stored notification's row as it was when its task was queued.
struct StoredRunState {
  std::uint32_t attempts = 0;  // runs counted (see HistorySyncService::kMaxAttempts)
  bool receipt_sent = false;
  std::int64_t accepted_at = 0;  // Unix seconds
};

struct HistorySyncTask {
  std::string message_id;
  // The notification as handed over; none for a stored notification run again, which the
  // task reads from its row when it starts.
  std::optional<oriel_core::messages::DetachedHistorySync> history;
  HistorySyncTaskTracker tracker;
  // Whether the notification has a row in the session database (it runs from memory only
  // when it could not be stored).
  bool stored = false;
  // The row's state, when the task was queued with its notification (stored and `history`
  // set); otherwise the task reads it from the row.
  StoredRunState row{};
};

}  // namespace oriel::history_sync
