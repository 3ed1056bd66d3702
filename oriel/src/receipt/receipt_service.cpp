// The receipts: received receipt stanzas become Receipt events (retry receipts go to retry
// handling on a task of their own), received messages get their delivery receipt through a
// worker that sends bursts of four, offline receipts are held back and sent as aggregates
// once the backlog is durable, and refused stanzas get nacks.

#include <fmt/format.h>

#include "receipt/receipt_service.hpp"

#include <charconv>

#include "oriel/service/burst_sender.hpp"
#include "oriel/service/connection_port.hpp"
#include "retry/retry_port.hpp"
#include "oriel/service/inbound_drain_port.hpp"
#include "receipt/delivery_receipt.hpp"
#include "receipt/receipt_parse.hpp"
#include "oriel/socket/frame_io.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "receipt/receipt_kinds.hpp"

namespace oriel::receipt {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_binary::Server;
using oriel_core::types::MessageInfo;

using client::ClientContext;
using client::ClientError;
using client::FlushGuard;

namespace {

asio::awaitable<void> delivery_receipt_worker(std::weak_ptr<ReceiptService> weak,
                                              oriel_core::sync::mpsc::Receiver<ReceiptService::ReceiptJob> rx);

auto receipt_log() { return oriel_core::log::logger("oriel::receipt"); }
auto client_receipt_log() { return oriel_core::log::logger("Client/Receipt"); }
std::string observed(const Jid& jid) { return oriel_binary::ObservedJid{jid}.to_string(); }

bool is_not_connected(const ClientError& e) { return e.kind() == ClientError::Kind::NotConnected; }

asio::awaitable<void> run_retry_receipt([[maybe_unused]] std::shared_ptr<const void> alive, retry::RetryPort& retries,
                                        events::Receipt receipt, SharedNode node) {
  std::string first = receipt.message_ids.empty() ? std::string() : receipt.message_ids.front();
  auto handled = co_await retries.handle_retry_receipt(std::move(receipt), std::move(node));
  if (!handled) receipt_log()->warn("Failed to handle retry receipt for {}: {}", first, handled.error().chain_text());
}

asio::awaitable<void> send_tracked([[maybe_unused]] std::shared_ptr<const void> alive, ClientContext& ctx, Node node, FlushGuard guard) {
  auto sent = co_await ctx.send_node(std::move(node));
  if (!sent && !is_not_connected(sent.error())) {
    client_receipt_log()->warn("Failed to send message ack: {}", sent.error().message());
  }
  guard.release();
}

asio::awaitable<void> flush_offline_task([[maybe_unused]] std::shared_ptr<const void> alive, ClientContext& ctx, bool available,
                                         std::vector<SharedInfo> infos, FlushGuard guard) {
  const std::int64_t t = oriel_core::time::now_secs();
  auto groups = receipt::group_delivery_receipts(infos, available);
  client_receipt_log()->debug("Flushing {} offline delivery receipts as {} aggregate stanza group(s)", infos.size(),
                              groups.size());
  for (const auto& group : groups) {
    auto nodes = receipt::build_aggregate_delivery_receipt_nodes(group.ids, *group.first, available, t);
    for (auto& node : nodes) {
      auto sent = co_await ctx.send_node(std::move(node));
      if (!sent && !is_not_connected(sent.error())) {
        client_receipt_log()->warn("Failed to send aggregate delivery receipt for chat {}: {}",
                                   observed(group.first->source.chat), sent.error().message());
      }
    }
  }
  guard.release();
}

asio::awaitable<void> send_nack_task([[maybe_unused]] std::shared_ptr<const void> alive, ClientContext& ctx, Node node,
                                     std::string failure_line) {
  auto sent = co_await ctx.send_node(std::move(node));
  if (!sent && !is_not_connected(sent.error())) {
    client_receipt_log()->warn("{}: {}", failure_line, sent.error().message());
  }
}

asio::awaitable<void> message_nack_task(std::shared_ptr<const void> alive, ClientContext& ctx, SharedInfo info,
                                        nack::NackReason reason, std::optional<std::int32_t> failure_reason) {
  if (info->id.empty()) co_return;
  auto built = nack::build_message_nack(*info, ctx.pn(), reason, failure_reason);
  if (!built) {
    if (built.error().kind() == nack::StanzaResponseError::Kind::MissingLocalIdentity) {
      receipt_log()->debug("[msg:{}] Skipping nack ({}): own PN not yet set", info->id, reason.debug());
    } else {
      client_receipt_log()->warn("Failed to build nack for message {}: {}", info->id, built.error().message());
    }
    co_return;
  }
  client_receipt_log()->debug("Sending nack (reason={}, code={}) for message {} from {}", reason.debug(),
                              reason.code(), info->id, observed(info->source.sender));
  co_await send_nack_task(std::move(alive), ctx, std::move(*built),
                          fmt::format("Failed to send nack for message {}", info->id));
}

// A receipt raises its events, or starts the handling of a retry receipt; it never waits,
// so it is done within the intake's step.
class ReceiptHandler final : public client::StanzaHandler {
 public:
  explicit ReceiptHandler(ReceiptService& receipts) : receipts_(receipts) {}
  std::string_view tag() const override { return "receipt"; }
  asio::awaitable<bool> handle(ClientContext&, SharedNode node, bool*) override {
    receipts_.handle_receipt_inline(node);
    co_return true;
  }
  std::optional<bool> handle_at_once(ClientContext&, const SharedNode& node, bool*) override {
    receipts_.handle_receipt_inline(node);
    return true;
  }

 private:
  ReceiptService& receipts_;
};

}  // namespace

ReceiptService::ReceiptService(ClientContext& ctx, Needs needs) : ctx_(ctx), needs_(std::move(needs)) {}

void ReceiptService::register_handlers(client::StanzaRouter& router) {
  router.register_handler(std::make_shared<ReceiptHandler>(*this));
}

std::shared_ptr<socket::ClientFields> ReceiptService::frame_writer() { return ctx_.connection().frame_writer(); }

// ---- The receive pipeline's answers ----

asio::awaitable<void> ReceiptService::ack_received_message(SharedInfo info) {
  ack_received_message_inline(std::move(info));
  co_return;
}

asio::awaitable<bool> ReceiptService::dispatch_undecryptable_event(SharedInfo info, std::uint8_t type,
                                                                   bool is_unavailable, bool hide) {
  co_return co_await needs_.retries->dispatch_undecryptable_event(std::move(info), type, is_unavailable, hide);
}

void ReceiptService::spawn_nack(SharedInfo info, nack::NackReason reason, std::string failure) {
  std::optional<std::int32_t> code;
  std::int32_t parsed = 0;
  auto [end, ec] = std::from_chars(failure.data(), failure.data() + failure.size(), parsed);
  if (ec == std::errc() && end == failure.data() + failure.size() && !failure.empty()) code = parsed;
  spawn_nack(std::move(info), reason, code);
}

asio::awaitable<void> ReceiptService::handle_decrypt_failure(SharedInfo info, retry::RetryReason reason, bool hide) {
  co_await needs_.retries->handle_decrypt_failure(std::move(info), reason, hide);
}

asio::awaitable<void> ReceiptService::request_resend_unacknowledged(SharedInfo info) {
  co_await needs_.retries->request_resend_unacknowledged(std::move(info));
}

asio::awaitable<bool> ReceiptService::run_pdo_request(SharedInfo info) {
  co_return co_await needs_.retries->run_pdo_request(std::move(info));
}

void ReceiptService::spawn_stanza_nack(const SharedNode& node, std::string reason) {
  spawn_stanza_nack(node, nack::NackReason::from_name(reason));
}

// ---- The offline receipts ----

asio::awaitable<void> ReceiptService::flush() {
  flush_offline_receipts();
  co_return;
}

void ReceiptService::clear() { clear_offline_receipt_buffer(); }

void ReceiptService::send_message_transport_ack(SharedInfo info) { send_message_transport_ack(*info); }

// ---- Incoming receipts ----

void ReceiptService::handle_receipt_inline(const SharedNode& node) {
  auto reading = receipt::read_receipt_stanza(node->root(), oriel_core::time::now_utc());
  using Outcome = receipt::ReceiptReading::Outcome;
  if (reading.outcome == Outcome::MissingId) return;
  if (reading.outcome == Outcome::Retry) {
    auto task = run_retry_receipt(ctx_.keep_alive(), *needs_.retries, std::move(reading.events.front()), node);
    ctx_.runtime()->spawn_detached(std::move(task));
    return;
  }
  auto bus = ctx_.event_bus();
  for (auto& receipt : reading.events) bus.dispatch(std::move(receipt));
}

// ---- Delivery receipts ----

std::optional<std::vector<std::uint8_t>> ReceiptService::prepare_delivery_receipt(const MessageInfo& info) {
  auto node = receipt::prepare_delivery_receipt(info, ctx_.connection().state().presence_available.load(std::memory_order_relaxed));
  if (!node) return std::nullopt;
  if (client_receipt_log()->should_log(spdlog::level::debug)) {
    std::string type = "delivery";
    if (const auto* v = node->attrs.get("type")) type = oriel_binary::node_value_to_string(*v);
    client_receipt_log()->debug("Sending {} receipt for message {} to {}", type, info.id,
                                observed(info.source.sender));
  }
  auto fields = ctx_.connection().frame_writer();
  if (!fields) return std::nullopt;
  auto bytes = fields->marshal_node_for_send(*node);
  if (!bytes) {
    client_receipt_log()->warn("Failed to marshal delivery receipt for message {}: {}", info.id,
                               bytes.error().message());
    return std::nullopt;
  }
  return std::move(*bytes);
}

void ReceiptService::send_message_transport_ack(const MessageInfo& info) {
  auto guard = ctx_.flush_scope()->try_track();
  if (!guard) return;
  auto b = NodeBuilder("ack").attr("class", "message").attr("id", info.id).attr("to", info.source.chat);
  if (auto own = ctx_.pn()) b = std::move(b).attr("from", *own);
  if (info.source.is_group || is_status_post(info)) b = std::move(b).attr("participant", info.source.sender);
  auto task = send_tracked(ctx_.keep_alive(), ctx_, std::move(b).build(), std::move(*guard));
  ctx_.runtime()->spawn_detached(std::move(task));
}

void ReceiptService::ack_received_message_inline(SharedInfo info) {
  if (!info) return;
  switch (receipt::classify_message_ack(*info)) {
    case receipt::MessageAck::None:
      return;
    case receipt::MessageAck::TransportAck:
      send_message_transport_ack(*info);
      return;
    case receipt::MessageAck::Receipt:
      break;
  }
  if (info->is_offline) {
    // Both flags are read under the buffer's lock; whoever ends offline mode sets its flag
    // before it takes the buffer, so nothing is left behind.
    std::lock_guard lk(offline_m_);
    if (!ctx_.connection().state().offline_sync_completed.load(std::memory_order_acquire) || needs_.drain->inbound_drain_active()) {
      if (offline_receipts_.size() < kMaxOfflineReceipts) offline_receipts_.push_back(std::move(info));
      return;
    }
  }
  auto guard = ctx_.flush_scope()->try_track();
  if (!guard) return;
  std::optional<oriel_core::sync::mpsc::Sender<ReceiptJob>> sender;
  {
    std::lock_guard lk(receipts_m_);
    if (!receipts_) {
      auto ch = oriel_core::sync::mpsc::channel<ReceiptJob>(kReceiptQueueCapacity);
      receipts_.emplace(std::move(ch.first));
      // The worker holds the service through the client's keep_alive, weakly.
      std::weak_ptr<ReceiptService> weak = std::shared_ptr<ReceiptService>(
          std::const_pointer_cast<void>(ctx_.keep_alive()), this);
      auto worker = delivery_receipt_worker(std::move(weak), std::move(ch.second));
      ctx_.runtime()->spawn_detached(std::move(worker));
    }
    sender.emplace(*receipts_);
  }
  (void)sender->try_send(ReceiptJob(std::move(info), std::move(*guard)));
}

namespace {

// The delivery receipts' side of the burst loop.
struct ReceiptBursts {
  using Item = ReceiptService::ReceiptJob;
  // Called while the worker holds the service (and so the client).
  std::shared_ptr<socket::ClientFields> fields(ReceiptService& receipts) const { return receipts.frame_writer(); }
  bool ready(ReceiptService&) const { return true; }
  std::optional<std::vector<std::uint8_t>> encode(ReceiptService& receipts, Item& item) const {
    auto bytes = receipts.prepare_delivery_receipt(*item.first);
    if (!bytes) item.second.release();
    return bytes;
  }
  FlushGuard take_guard(Item& item) const { return std::move(item.second); }
  void burst_failed(const socket::FrameSendError& e) const {
    client_receipt_log()->warn("Failed to send delivery receipt burst: {}", e.message());
  }
  void frame_failed(const socket::EncryptSendError& e) const {
    client_receipt_log()->warn("Failed to send delivery receipt: {}", e.message());
  }
};

asio::awaitable<void> delivery_receipt_worker(std::weak_ptr<ReceiptService> weak,
                                              oriel_core::sync::mpsc::Receiver<ReceiptService::ReceiptJob> rx) {
  // A named sender: g++ 12 mishandles braced temporaries inside a co_await expression.
  ReceiptBursts sender;
  co_await run_burst_sender(std::move(weak), std::move(rx), std::move(sender));
}

}  // namespace


void ReceiptService::flush_offline_receipts() {
  std::vector<SharedInfo> infos;
  {
    std::lock_guard lk(offline_m_);
    infos.swap(offline_receipts_);
  }
  if (infos.empty()) return;
  if (ctx_.connection().is_terminal()) return;
  auto guard = ctx_.flush_scope()->try_track();
  if (!guard) return;
  auto task = flush_offline_task(ctx_.keep_alive(), ctx_, ctx_.connection().state().presence_available.load(std::memory_order_relaxed), std::move(infos),
                                 std::move(*guard));
  ctx_.runtime()->spawn_detached(std::move(task));
}

void ReceiptService::clear_offline_receipt_buffer() {
  std::vector<SharedInfo> dropped;
  std::lock_guard lk(offline_m_);
  dropped.swap(offline_receipts_);
}

std::size_t ReceiptService::offline_receipt_count() {
  std::lock_guard lk(offline_m_);
  return offline_receipts_.size();
}

asio::awaitable<void> ReceiptService::send_delivery_receipt_now(SharedInfo info) {
  auto alive = ctx_.keep_alive();
  auto bytes = prepare_delivery_receipt(*info);
  if (!bytes) co_return;
  auto fields = ctx_.connection().frame_writer();
  if (!fields) co_return;
  auto written = co_await socket::send_raw_bytes(fields, std::move(*bytes));
  std::expected<void, ClientError> sent;
  if (!written) sent = std::unexpected(client::client_error_from_send(written.error()));
  if (!sent && !is_not_connected(sent.error())) {
    client_receipt_log()->warn("Failed to send delivery receipt for message {}: {}", info->id, sent.error().message());
  }
}

// ---- Nacks ----

void ReceiptService::spawn_nack(SharedInfo info, nack::NackReason reason, std::optional<std::int32_t> failure_reason) {
  if (!info) return;
  auto task = message_nack_task(ctx_.keep_alive(), ctx_, std::move(info), reason, failure_reason);
  ctx_.runtime()->spawn_detached(std::move(task));
}

void ReceiptService::spawn_stanza_nack(const SharedNode& node, nack::NackReason reason,
                               std::optional<std::int32_t> failure_reason) {
  auto built = nack::build_stanza_nack(node->root(), ctx_.pn(), reason, failure_reason);
  if (!built) {
    client_receipt_log()->warn("Failed to build stanza nack: {}", built.error().message());
    return;
  }
  auto task = send_nack_task(ctx_.keep_alive(), ctx_, std::move(*built), "Failed to send stanza nack");
  ctx_.runtime()->spawn_detached(std::move(task));
}

}  // namespace oriel::receipt

namespace oriel::receipt {

boost::asio::awaitable<void> flush_offline_receipts(std::shared_ptr<const void> alive,
                                                    std::shared_ptr<OfflineReceiptPort> port) {
  if (!alive) co_return;
  co_await port->flush();
}

}  // namespace oriel::receipt
