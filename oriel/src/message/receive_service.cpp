#include "message/receive_service.hpp"

#include "oriel/client/client_context.hpp"

namespace oriel::message {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, InboundHookError>> InboundDurabilityHook::commit(
    std::shared_ptr<client::Client>, std::vector<events::InboundMessage>) {
  co_return std::unexpected(InboundHookError("the durability hook stores nothing"));
}

void DurabilityHookSlot::set(std::shared_ptr<InboundDurabilityHook> hook) {
  std::lock_guard lk(m_);
  if (!hook_) hook_ = std::move(hook);
}

std::shared_ptr<InboundDurabilityHook> DurabilityHookSlot::get() const {
  std::lock_guard lk(m_);
  return hook_;
}

ReceiveService::ReceiveService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx), lane_capacity_(config.chat_lanes_capacity), needs_(std::move(needs)) {}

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
  const bool end_of_drain = p->batcher().is_active() && needs_.host->offline_sync_ended();
  std::optional<std::uint64_t> generation;
  if (end_of_drain) generation = ctx_.current_generation();
  co_return co_await p->flush_inbound_commits_under_permit(std::nullopt, generation, end_of_drain);
}

asio::awaitable<void> ReceiveService::settle_at_teardown() {
  auto alive = ctx_.keep_alive();
  auto p = pipeline();
  co_await p->teardown_inbound_commits_bounded();
}

bool ReceiveService::reset_connection_scoped() { return pipeline()->batcher().reset(); }

void ReceiveService::force_live_dropping_entries() { pipeline()->batcher().force_live_dropping_entries(); }

void ReceiveService::set_crash_point(std::string point, std::uint32_t hit) {
  pipeline()->set_crash_point(std::move(point), hit);
}

}  // namespace oriel::message
