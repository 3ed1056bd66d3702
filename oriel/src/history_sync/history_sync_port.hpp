#pragma once

// HistorySyncPort: what the own-device work hands over for each history-sync notification
// from the account's own device: the notification (its inline payload shared, not copied)
// under the id of the message that carried it, queued for the sync worker; and the run of
// one queued task, which the worker calls.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "history_sync/history_sync_task.hpp"

namespace oriel::history_sync {

class HistorySyncPort {
 public:
  virtual ~HistorySyncPort() = default;
  // Stores the notification and queues its task with a tracker begun at the inline
  // payload's length (0 without one), waiting while the worker's queue is full; during the
  // client's shutdown the notification is only stored, for the next start. One that cannot
  // be stored runs to its end before this returns. False when it is not kept (neither stored
  // nor applied): the message that carried it must then not be acknowledged, so that it
  // comes again.
  virtual boost::asio::awaitable<bool> accept(std::string message_id,
                                              oriel_core::messages::DetachedHistorySync history) = 0;
  // Runs one queued task to its end; its tracker ends when the task is dropped.
  virtual boost::asio::awaitable<void> run_task(HistorySyncTask task) = 0;
};

}  // namespace oriel::history_sync
