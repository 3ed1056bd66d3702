#pragma once

// RetryPort: what the receipts, the receive pipeline and the own-device work ask of the
// retries: the undecryptable event and the retry receipt of a message that failed to
// decrypt, the resend asked of the sender of a message decrypted but never stored, the
// phone's placeholder request and its answer, a peer's retry receipt, and the retry
// state the pipeline checks a message against.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/events/event.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_core/error.hpp"
#include "retry/retry_receipt.hpp"
#include "retry/retry_request.hpp"

namespace oriel_proto {
struct PeerDataOperationRequestResponseMessage;
}  // namespace oriel_proto

namespace oriel::retry {

struct ClientRetryState;

class RetryPort {
 public:
  using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;
  using Ok = std::expected<void, oriel_core::Error>;

  virtual ~RetryPort() = default;

  // The undecryptable-message event, raised at most once per message id; true when this
  // call raised it.
  virtual boost::asio::awaitable<bool> dispatch_undecryptable_event(SharedInfo info, std::uint8_t unavailable_type,
                                                                    bool is_unavailable, bool hide) = 0;
  // A retryable decryption failure: the undecryptable event and a retry receipt.
  virtual boost::asio::awaitable<void> handle_decrypt_failure(SharedInfo info, RetryReason reason, bool hide) = 0;
  // A redelivered message decrypted once but never stored: the sender is asked to resend.
  virtual boost::asio::awaitable<void> request_resend_unacknowledged(SharedInfo info) = 0;
  // Asks the phone to resend a message delivered without content; true when sent or skipped.
  virtual boost::asio::awaitable<bool> run_pdo_request(SharedInfo info) = 0;
  // The phone's answer to placeholder requests, carried by a message from the account.
  virtual boost::asio::awaitable<void> handle_pdo_response(
      SharedInfo info, oriel_proto::PeerDataOperationRequestResponseMessage response) = 0;
  // A peer's retry receipt.
  virtual boost::asio::awaitable<Ok> handle_retry_receipt(events::Receipt receipt, SharedNode node) = 0;
  // The key a message's retry count is kept under.
  virtual boost::asio::awaitable<std::string> make_retry_cache_key(SharedInfo info) = 0;
  // The retry state (counters, caches); lives as long as the port.
  virtual ClientRetryState& state() = 0;
};

}  // namespace oriel::retry
