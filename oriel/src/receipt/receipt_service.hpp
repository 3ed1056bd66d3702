#pragma once

// Receipts: a received receipt stanza becomes Receipt events (a retry receipt goes to the
// retries on a task of its own); a message the receive side is done with gets its delivery
// receipt through a worker that writes bursts of four, or its bare transport ack; offline
// receipts are held back and sent as aggregates once the backlog is durable; refused
// stanzas get nacks. Log targets "oriel::receipt", "Client/Receipt".
//
// Owns:      the offline receipt buffer and the delivery-receipt queue with its worker.
// Needs:     ClientContext (a node sent, the runtime, the flush scope, the event bus, the
//            own PN), the retry service (a retry receipt), the receive state port (whether
//            the offline drain still batches) and a ReceiptConnection (the connection a
//            burst is written on, the presence flag, the end of offline delivery, stopping).
// Provides:  the calls the receive side's answers, the offline receipts port and the retry
//            host forward to.
// Tasks:     the delivery-receipt worker (ends when its queue closes or the client is gone);
//            a task per aggregate flush, transport ack or nack. Each holds the context's
//            keep_alive, so the service outlives it; queued receipts and acks are tracked by
//            the flush scope, nacks are not.
// Threads:   any task; offline_m_ and receipts_m_ guard the buffer and the queue's sender and
//            are held only for a few reads and writes, never across an await.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/client/client_context.hpp"
#include "oriel/client/flush_scope.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/types/message.hpp"

namespace oriel::message {
class ReceiveStatePort;
}  // namespace oriel::message

namespace oriel::retry {
class RetryService;
}  // namespace oriel::retry

namespace oriel::receipt {

using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

// What the receipts ask of the connection (the client's side holds it weakly; a call after
// it is gone finds no connection).
class ReceiptConnection {
 public:
  virtual ~ReceiptConnection() = default;
  // The connection a burst of receipts is written on (encodes, logs and offers each node
  // to the sent-node waiters); null once it is gone.
  virtual std::shared_ptr<socket::ClientFields> fields() = 0;
  // Whether the account's presence is "available" (plain receipts rather than "inactive").
  virtual bool presence_available() const = 0;
  // Whether this connection's offline delivery has completed.
  virtual bool offline_sync_completed() const = 0;
  // Whether the client is stopping for good.
  virtual bool stopping() const = 0;
};

class ReceiptService {
 public:
  struct Needs {
    retry::RetryService& retries;
    std::shared_ptr<message::ReceiveStatePort> receive_state;
    std::shared_ptr<ReceiptConnection> connection;
  };

  ReceiptService(client::ClientContext& ctx, Needs needs);
  ReceiptService(const ReceiptService&) = delete;
  ReceiptService& operator=(const ReceiptService&) = delete;

  // -- Receipts --
  // A received receipt stanza, on the reading task: raises its Receipt events, or spawns
  // the handling of a retry receipt. Never waits.
  void handle_receipt_inline(const SharedNode& node);
  // A message the pipeline is done with gets one delivery receipt (queued, or buffered
  // while the offline backlog drains), or its bare transport ack, or nothing. Never waits.
  void ack_received_message(SharedInfo info);
  // The encoded single delivery receipt of `info`, or none.
  std::optional<std::vector<std::uint8_t>> prepare_delivery_receipt(const oriel_core::types::MessageInfo& info);
  // Sends the buffered offline receipts as aggregates on a flush-scope task; drops them
  // when the client is shutting down.
  void flush_offline_receipts();
  // The bare transport ack of a message stanza, from its info (flush-scope tracked).
  void send_message_transport_ack(const oriel_core::types::MessageInfo& info);
  // Drops the buffered offline receipts unsent.
  void clear_offline_receipt_buffer();
  std::size_t offline_receipt_count();
  // The retries' side: the delivery receipt of a message written at once.
  boost::asio::awaitable<void> send_delivery_receipt_now(SharedInfo info);

  // -- Nacks --
  void spawn_nack(SharedInfo info, nack::NackReason reason, std::optional<std::int32_t> failure_reason = std::nullopt);
  // Built at once from the borrowed node; only the send is spawned.
  void spawn_stanza_nack(const SharedNode& node, nack::NackReason reason,
                         std::optional<std::int32_t> failure_reason = std::nullopt);

  // The delivery-receipt queue's bound: a receipt that finds it full is dropped and the
  // server delivers its message again.
  static constexpr std::size_t kReceiptQueueCapacity = 4096;
  // Offline receipts held back at most; a message past it stays unacknowledged and the
  // server delivers it again.
  static constexpr std::size_t kMaxOfflineReceipts = 65'536;
  using ReceiptJob = std::pair<SharedInfo, client::FlushGuard>;

 private:
  client::ClientContext& ctx_;
  Needs needs_;  // set at construction, read only afterwards

  std::mutex offline_m_;
  std::vector<SharedInfo> offline_receipts_;  // under offline_m_, in arrival order
  std::mutex receipts_m_;
  std::optional<oriel_core::sync::mpsc::Sender<ReceiptJob>> receipts_;  // under receipts_m_; made with its worker on first use
};

}  // namespace oriel::receipt
