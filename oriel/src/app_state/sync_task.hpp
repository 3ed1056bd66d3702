#pragma once

// The units of work of the client's sync worker and the port that queues them.

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "history_sync/history_sync_task.hpp"
#include "oriel_appstate/patch_decode.hpp"

namespace oriel::app_state {

// An app-state collection to sync (`full_sync`: from its start).
struct AppStateSyncTask {
  oriel_appstate::PatchName name = oriel_appstate::PatchName::Unknown;
  bool full_sync = false;
};
// App-state tasks run one after another on the worker; history tasks run beside it, two at
// a time.
using MajorSyncTask = std::variant<AppStateSyncTask, history_sync::HistorySyncTask>;

class SyncTaskPort {
 public:
  virtual ~SyncTaskPort() = default;
  // Queues a task for the worker (32 at most; a full queue makes the caller wait). False
  // once the worker is gone.
  virtual boost::asio::awaitable<bool> enqueue_sync_task(MajorSyncTask task) = 0;
};

}  // namespace oriel::app_state
