#pragma once

// One history-sync notification queued for the sync worker, with its entry in the
// activity record (ended when the task is dropped).

#include <string>

#include "history_sync/activity.hpp"
#include "oriel_core/messages/inspection.hpp"

namespace oriel::history_sync {

struct HistorySyncTask {
  std::string message_id;
  oriel_core::messages::DetachedHistorySync history;
  HistorySyncTaskTracker tracker;
};

}  // namespace oriel::history_sync
