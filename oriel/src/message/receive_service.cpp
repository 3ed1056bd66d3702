/*
 * Feeds inbound work into a single ReceivePipeline: message stanzas arrive through the router's
 * handler, while recovered and opened messages, already parsed, enter at dispatch_parsed_message.
 * Flushes, teardown and resets reach the same pipeline or its commit batcher. The service's
 * coroutines first take ctx_.keep_alive() into their frame and hold the pipeline in a local, so
 * both outlast a suspension. Queued message secrets go another way, through the message-secret
 * port, and never touch the pipeline.
 */
#include "message/receive_service.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel/service/connection_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "retry/retry_port.hpp"
#include "own_device/own_device_port.hpp"

#include "oriel/msg_secret/secret_port.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel_core/log.hpp"

namespace oriel::message {

namespace asio = boost::asio;

// The base body answers with an error, so a hook that does not override commit cannot be taken for
// one that stored the batch.
asio::awaitable<std::expected<void, InboundHookError>> InboundDurabilityHook::commit(
    std::vector<events::InboundMessage>) {
  co_return std::unexpected(InboundHookError("the durability hook stores nothing"));
}

// A null hook leaves the slot empty, so a later call can still fill it. Once it is filled, further
// hooks are dropped without a signal to the caller.
void DurabilityHookSlot::set(std::shared_ptr<InboundDurabilityHook> hook) {
  std::lock_guard lk(m_);
  if (!hook_) hook_ = std::move(hook);
}

std::shared_ptr<InboundDurabilityHook> DurabilityHookSlot::get() const {
  std::lock_guard lk(m_);
  return hook_;
}

// A null `alive` means there is no owner left to work on; the answer is then false before `port`
// is touched.
asio::awaitable<bool> flush_inbound_commits(std::shared_ptr<const void> alive, std::shared_ptr<ReceiveStatePort> port) {
  if (!alive) co_return false;
  co_return co_await port->flush_inbound_commits();
}

asio::awaitable<void> settle_at_teardown(std::shared_ptr<const void> alive, std::shared_ptr<ReceiveStatePort> port) {
  if (!alive) co_return;
  co_await port->settle_at_teardown();
}

namespace {

// The receive pipeline: queued on the chat's lane; acknowledged once durable.
class MessageHandler final : public client::StanzaHandler {
 public:
  explicit MessageHandler(ReceiveService& receive) : receive_(receive) {}
  std::string_view tag() const override { return "message"; }
  asio::awaitable<bool> handle(client::ClientContext&, client::SharedNode node, bool* ack_suppressed) override {
    // The handler reports the stanza as handled in every case; whether it is acknowledged is
    // decided only through `ack_suppressed`.
    co_await receive_.handle_message(std::move(node), ack_suppressed);
    co_return true;
  }

 private:
  ReceiveService& receive_;
};

}  // namespace

void ReceiveService::register_handlers(client::StanzaRouter& router) {
  router.register_handler(std::make_shared<MessageHandler>(*this));
}

asio::awaitable<void> ReceiveService::dispatch_recovered_message(events::InboundMessage message, std::string request_id) {
  auto alive = ctx_.keep_alive();
  if (!alive || !message.message || !message.info) co_return;
  auto p = pipeline();
  // Copied before message.info is moved into the dispatch, because the warning below still needs
  // it.
  const std::string id = message.info->id;
  auto outcome = co_await p->dispatch_parsed_message(*message.message, std::move(message.info), false);
  if (outcome.kind == InboundCommitOutcome::Kind::Failed) {
    oriel_core::log::logger("oriel::pdo")
        ->warn("PDO-recovered message {} (request_id={}) was not committed", id, request_id);
  }
}

asio::awaitable<void> ReceiveService::dispatch_opened_message(oriel_proto::Message message, SharedInfo info) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return;
  auto p = pipeline();
  (void)co_await p->dispatch_parsed_message(std::move(message), std::move(info), false);
}

asio::awaitable<void> ReceiveService::flush_message_secrets() {
  auto alive = ctx_.keep_alive();
  co_await needs_.message_secrets->flush_message_secrets();
}

ReceiveService::ReceiveService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx), lane_capacity_(config.chat_lanes_capacity), needs_(std::move(needs)) {}

// The lock covers both the test and the creation, so two tasks racing on the first call get the
// same pipeline.
std::shared_ptr<ReceivePipeline> ReceiveService::pipeline() {
  std::lock_guard lk(m_);
  if (!pipeline_) pipeline_ = ReceivePipeline::create(ctx_, needs_, hook_, lane_capacity_);
  return pipeline_;
}

bool ReceiveService::inbound_drain_active() const {
  std::lock_guard lk(m_);
  return pipeline_ && pipeline_->batcher().is_active();
}

asio::awaitable<void> ReceiveService::handle_message(client::SharedNode node, bool* skip_ack) {
  auto alive = ctx_.keep_alive();
  auto p = pipeline();
  co_await p->handle_inline(std::move(node), skip_ack);
}

asio::awaitable<bool> ReceiveService::flush_inbound_commits() {
  auto alive = ctx_.keep_alive();
  auto p = pipeline();
  // Both conditions are needed: drain mode may be on while offline messages still arrive, and
  // offline delivery may end with drain mode already off. Only the end-of-drain flush carries the
  // current generation; any other flush passes none.
  const bool end_of_drain = p->batcher().is_active() && ctx_.connection().state().offline_sync_ended.load(std::memory_order_acquire);
  std::optional<std::uint64_t> generation;
  if (end_of_drain) generation = ctx_.current_generation();
  co_return co_await p->flush_inbound_commits_under_permit(std::nullopt, generation, end_of_drain);
}

asio::awaitable<void> ReceiveService::settle_at_teardown() {
  auto alive = ctx_.keep_alive();
  auto p = pipeline();
  co_await p->teardown_inbound_commits_bounded();
}

// Going through pipeline() means a reset before the first message creates the pipeline rather than
// meeting a null pointer.
bool ReceiveService::reset_connection_scoped() { return pipeline()->batcher().reset(); }

void ReceiveService::force_live_dropping_entries() { pipeline()->batcher().force_live_dropping_entries(); }

}  // namespace oriel::message
