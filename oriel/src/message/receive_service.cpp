#include "message/receive_service.hpp"

#include "oriel/client/client.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"

namespace oriel::message {

boost::asio::awaitable<std::expected<void, InboundHookError>> InboundDurabilityHook::commit(
    std::shared_ptr<client::Client>, std::vector<events::InboundMessage>) {
  co_return std::unexpected(InboundHookError("the durability hook stores nothing"));
}

ReceiveService::ReceiveService(std::weak_ptr<client::Client> client) : client_(std::move(client)) {}

std::shared_ptr<ReceivePipeline> ReceiveService::pipeline() {
  std::lock_guard lk(m_);
  if (!pipeline_) pipeline_ = ReceivePipeline::create(client_.lock());
  return pipeline_;
}

bool ReceiveService::inbound_drain_active() const {
  std::lock_guard lk(m_);
  return pipeline_ && pipeline_->batcher().is_active();
}

void ReceiveService::set_inbound_durability_hook(std::shared_ptr<InboundDurabilityHook> hook) {
  std::lock_guard lk(m_);
  if (!hook_) hook_ = std::move(hook);
}

std::shared_ptr<InboundDurabilityHook> ReceiveService::inbound_durability_hook() const {
  std::lock_guard lk(m_);
  return hook_;
}

void ReceiveService::set_crash_point(std::string point, std::uint32_t hit) {
  pipeline()->set_crash_point(std::move(point), hit);
}

}  // namespace oriel::message
