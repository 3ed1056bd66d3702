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
  // client's shutdown the notification is only stored, for the next start. Nothing is
  // downloaded or applied before this returns. False when it is not kept (not stored): the
  // message that carried it must then not be committed (neither acknowledged nor its Signal
  // state made durable), so that it comes again and decrypts again.
  virtual boost::asio::awaitable<bool> accept(std::string message_id,
                                              oriel_core::messages::DetachedHistorySync history) = 0;
  // Runs one queued task to its end; its tracker ends when the task is dropped.
  virtual boost::asio::awaitable<void> run_task(HistorySyncTask task) = 0;
};

}  // namespace oriel::history_sync
