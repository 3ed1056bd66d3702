// The receive service's side on the client: its construction and the forwards the
// kill harness, the channels' tests and the benchmarks call.

#include "oriel/client/client.hpp"
#include "message/receive_service.hpp"

namespace oriel::client {

void Client::wire_receive_service() { receive_ = std::make_unique<message::ReceiveService>(weak_from_this()); }

void Client::set_inbound_durability_hook(std::shared_ptr<message::InboundDurabilityHook> hook) {
  receive_->set_inbound_durability_hook(std::move(hook));
}

std::shared_ptr<message::InboundDurabilityHook> Client::inbound_durability_hook() const {
  return receive_->inbound_durability_hook();
}

std::shared_ptr<message::ReceivePipeline> Client::receive_pipeline() { return receive_->pipeline(); }

void Client::set_receive_crash_point_for_testing(std::string point, std::uint32_t hit) {
  receive_->set_crash_point(std::move(point), hit);
}

}  // namespace oriel::client
