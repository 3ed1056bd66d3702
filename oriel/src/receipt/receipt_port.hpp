#pragma once

// ReceiptPort: what the retries ask of the receipts about a message they answered: its
// delivery receipt written at once, or its bare transport ack.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "oriel_core/types/message.hpp"

namespace oriel::receipt {

class ReceiptPort {
 public:
  using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;

  virtual ~ReceiptPort() = default;
  // The delivery receipt of `info`, written at once; failures are logged.
  virtual boost::asio::awaitable<void> send_delivery_receipt_now(SharedInfo info) = 0;
  // The bare transport ack of a message stanza (flush-scope tracked).
  virtual void send_message_transport_ack(SharedInfo info) = 0;
};

}  // namespace oriel::receipt
