#pragma once

// OfflineReceiptPort: what the offline gate and the connection ask of the receipts held
// back during offline delivery: sent once the batch they follow is durable, or dropped.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_bound.hpp"

namespace oriel::receipt {

class OfflineReceiptPort {
 public:
  virtual ~OfflineReceiptPort() = default;

  // Sends the held-back receipts (after a successful flush).
  virtual boost::asio::awaitable<void> flush() = 0;
  // Drops them unsent.
  virtual void clear() = 0;
};

// The flush, holding the port while it runs (spawned callers).
boost::asio::awaitable<void> flush_offline_receipts(std::shared_ptr<OfflineReceiptPort> port);

// The client's own receipt buffer.
class ClientOfflineReceipts : public OfflineReceiptPort, public client::ClientBound {
 public:
  boost::asio::awaitable<void> flush() override;
  void clear() override;
};

}  // namespace oriel::receipt
