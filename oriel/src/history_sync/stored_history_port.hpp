#pragma once

// StoredHistoryPort: what the login sequence asks of history sync once the offline backlog
// is in: the notifications stored by this or an earlier process whose blob is still to be
// applied, handed to the sync worker again.

namespace oriel::history_sync {

class StoredHistoryPort {
 public:
  virtual ~StoredHistoryPort() = default;
  // Queues every stored notification not already queued or running in this process, in
  // the order they were accepted; returns at once (the queuing runs as a task of its own,
  // holding the client).
  virtual void resume_stored_history_syncs() = 0;
};

}  // namespace oriel::history_sync
