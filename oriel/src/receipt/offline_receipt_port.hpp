#pragma once

// OfflineReceiptPort: what the offline gate and the connection ask of the receipts held
// back during offline delivery: sent once the batch they follow is durable, or dropped.

#include <memory>

#include <boost/asio/awaitable.hpp>


namespace oriel::receipt {

class OfflineReceiptPort {
 public:
  virtual ~OfflineReceiptPort() = default;

  // Sends the held-back receipts (after a successful flush).
  virtual boost::asio::awaitable<void> flush() = 0;
  // Drops them unsent.
  virtual void clear() = 0;
};

// The flush, holding the port and `alive` (what keeps the port's owner) while it runs
// (spawned callers).
boost::asio::awaitable<void> flush_offline_receipts(std::shared_ptr<const void> alive,
                                                    std::shared_ptr<OfflineReceiptPort> port);


}  // namespace oriel::receipt
