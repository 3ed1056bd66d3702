#pragma once

// ReceiveAnswerPort: what the receive pipeline asks of receipts, nacks, retries and
// placeholder requests about a message it handled: the ack once the message is durable,
// the undecryptable-message event, a nack, a retry request after a decryption failure, a
// resend request for a message decrypted but never stored, and the phone's placeholder
// request for a message delivered without content; and the intake's nack of a stanza
// nobody handles.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/nack/nack.hpp"
#include "retry/retry_receipt.hpp"

namespace oriel::receipt {

class ReceiveAnswerPort {
 public:
  using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
  using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

  virtual ~ReceiveAnswerPort() = default;

  // The message is durable: its message ack sent and its delivery receipt queued.
  virtual boost::asio::awaitable<void> ack_received_message(SharedInfo info) = 0;
  // The undecryptable-message event, raised at most once per message id; true when this
  // call raised it.
  virtual boost::asio::awaitable<bool> dispatch_undecryptable_event(SharedInfo info, std::uint8_t unavailable_type,
                                                                    bool is_unavailable, bool hide) = 0;
  // A nack of the message; `failure_reason` is the failure's numeric code as text, or empty.
  virtual void spawn_nack(SharedInfo info, nack::NackReason reason, std::string failure_reason) = 0;
  // A retryable decryption failure: the undecryptable event and a retry receipt.
  virtual boost::asio::awaitable<void> handle_decrypt_failure(SharedInfo info, retry::RetryReason reason,
                                                              bool hide) = 0;
  // A redelivered message decrypted once but never stored: the sender (an own copy: the
  // phone) is asked to resend and nothing is acknowledged.
  virtual boost::asio::awaitable<void> request_resend_unacknowledged(SharedInfo info) = 0;
  // Asks the phone to resend a message delivered without content; true when sent or skipped.
  virtual boost::asio::awaitable<bool> run_pdo_request(SharedInfo info) = 0;
  // A nack of a top-level stanza nobody handles, with the reason's name; built at once from
  // the node, only the send is spawned.
  virtual void spawn_stanza_nack(const SharedNode& node, std::string reason) = 0;
};


}  // namespace oriel::receipt
