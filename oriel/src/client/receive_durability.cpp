#include "oriel/client/client.hpp"
#include "oriel/message/durability.hpp"

namespace oriel::message {

boost::asio::awaitable<std::expected<void, InboundHookError>> InboundDurabilityHook::commit(
    std::shared_ptr<client::Client>, std::vector<events::InboundMessage>) {
  co_return std::unexpected(InboundHookError("the durability hook stores nothing"));
}

}  // namespace oriel::message

namespace oriel::client {

void Client::set_inbound_durability_hook(std::shared_ptr<InboundDurabilityHook> hook) {
  std::lock_guard lock(receive_m_);
  if (!inbound_hook_) inbound_hook_ = std::move(hook);
}

std::shared_ptr<InboundDurabilityHook> Client::inbound_durability_hook() const {
  std::lock_guard lock(receive_m_);
  return inbound_hook_;
}

}  // namespace oriel::client
