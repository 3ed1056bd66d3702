#pragma once

// HistorySyncPort: what the own-device work hands over for each history-sync notification
// from the account's own device: the notification (its inline payload shared, not copied)
// under the id of the message that carried it, queued for the history worker.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace oriel_core::messages {
struct DetachedHistorySync;
}  // namespace oriel_core::messages

namespace oriel::history_sync {

class HistorySyncPort {
 public:
  virtual ~HistorySyncPort() = default;
  // Queues the task with a tracker begun at the inline payload's length (0 without one);
  // false when the hand-over failed and the task was dropped.
  virtual bool accept(std::string message_id, oriel_core::messages::DetachedHistorySync history) = 0;
};

}  // namespace oriel::history_sync
