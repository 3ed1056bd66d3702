#pragma once

// Receipts: a received receipt stanza becomes Receipt events (a retry receipt goes to the
// retries on a task of its own); a message the receive side is done with gets its delivery
// receipt through a worker that writes bursts of four, or its bare transport ack; offline
// receipts are held back and sent as aggregates once the backlog is durable; refused
// stanzas get nacks. Log targets "oriel::receipt", "Client/Receipt".
//
// Owns:      the offline receipt buffer and the delivery-receipt queue with its worker.
// Needs:     ClientContext (a node sent, the runtime, the flush scope, the event bus, the
//            own PN; the connection's frames, the presence flag the presence service
//            sets, end of offline delivery and whether it stops for good), the retry port (a retry receipt, the answers to an
//            undecryptable message, the placeholder request) and the drain port
//            (whether the offline drain still batches).
// Provides:  ReceiveAnswerPort (the receive pipeline's answers, the intake's nacks),
//            OfflineReceiptPort (the offline gate and the connection), ReceiptPort (the
//            retries); the router's "receipt" entry.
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

#include "oriel/service/client_context.hpp"
#include "oriel/service/flush_scope.hpp"
#include "oriel/service/ports.hpp"
#include "oriel/service/stanza_router.hpp"
#include "oriel/nack/nack.hpp"
#include "oriel/socket/client_fields.hpp"
#include "oriel_core/sync/mpsc.hpp"
#include "oriel_core/types/message.hpp"
#include "receipt/offline_receipt_port.hpp"
#include "receipt/receipt_port.hpp"
#include "receipt/receive_answer_port.hpp"

namespace oriel::client {
class InboundDrainPort;
}  // namespace oriel::client

namespace oriel::retry {
class RetryPort;
}  // namespace oriel::retry

namespace oriel::receipt {

using SharedInfo = std::shared_ptr<const oriel_core::types::MessageInfo>;
using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

class ReceiptService final : public ReceiveAnswerPort, public OfflineReceiptPort, public ReceiptPort {
 public:
  using Provides = client::Provides<OfflineReceiptPort, ReceiveAnswerPort, ReceiptPort>;

  using SharedInfo = ReceiptPort::SharedInfo;
  using SharedNode = ReceiveAnswerPort::SharedNode;

  struct Needs {
    client::PortRef<retry::RetryPort> retries;
    client::PortRef<client::InboundDrainPort> drain;
  };

  ReceiptService(client::ClientContext& ctx, Needs needs);
  ReceiptService(const ReceiptService&) = delete;
  ReceiptService& operator=(const ReceiptService&) = delete;

  // Registers the "receipt" handler.
  void register_handlers(client::StanzaRouter& router);

  // ---- ReceiveAnswerPort ----
  boost::asio::awaitable<void> ack_received_message(SharedInfo info) override;
  boost::asio::awaitable<bool> dispatch_undecryptable_event(SharedInfo info, std::uint8_t unavailable_type,
                                                            bool is_unavailable, bool hide) override;
  // A failure text that is a number is handed to the nack as its failure code.
  void spawn_nack(SharedInfo info, nack::NackReason reason, std::string failure_reason) override;
  boost::asio::awaitable<void> handle_decrypt_failure(SharedInfo info, retry::RetryReason reason, bool hide) override;
  boost::asio::awaitable<void> request_resend_unacknowledged(SharedInfo info) override;
  boost::asio::awaitable<bool> run_pdo_request(SharedInfo info) override;
  void spawn_stanza_nack(const SharedNode& node, std::string reason) override;
  // ---- OfflineReceiptPort ----
  boost::asio::awaitable<void> flush() override;
  void clear() override;
  // ---- ReceiptPort ----
  // The retries' side: the delivery receipt of a message written at once.
  boost::asio::awaitable<void> send_delivery_receipt_now(SharedInfo info) override;
  void send_message_transport_ack(SharedInfo info) override;

  // The connection the delivery-receipt worker writes a burst on; null once it is gone.
  std::shared_ptr<socket::ClientFields> frame_writer();

  // -- Receipts --
  // A received receipt stanza, on the reading task: raises its Receipt events, or spawns
  // the handling of a retry receipt. Never waits.
  void handle_receipt_inline(const SharedNode& node);
  // A message the pipeline is done with gets one delivery receipt (queued, or buffered
  // while the offline backlog drains), or its bare transport ack, or nothing. Never waits.
  void ack_received_message_inline(SharedInfo info);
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
