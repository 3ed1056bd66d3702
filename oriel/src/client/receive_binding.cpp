// The receive service's side on the client: its host (the message permits and the drain's
// semaphore swap, the end of offline delivery, stanza nacks, raw sends, identity changes,
// the hook's call with the client), its construction, and the forwards the kill harness,
// the channels' tests and the benchmarks call. The host holds the client weakly, so the
// service the client owns never keeps it alive.

#include "oriel/client/client.hpp"
#include "receipt/receipt_service.hpp"
#include "client/connection_core.hpp"
#include "device_registry/device_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "message/receive_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "own_device/own_device_service.hpp"
#include "retry/retry_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

class ClientReceiveHost final : public message::ReceiveHost {
 public:
  explicit ClientReceiveHost(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  asio::awaitable<oriel_core::sync::Semaphore::Permit> acquire_message_permit() override {
    auto c = client_.lock();
    if (!c) co_return oriel_core::sync::Semaphore::Permit();
    co_return co_await c->core().acquire_message_processing_permit();
  }
  void use_live_permits() override {
    if (auto c = client_.lock()) c->core().swap_message_semaphore(ConnectionCore::kLivePermits);
  }
  bool offline_sync_ended() const override {
    auto c = client_.lock();
    return c && c->state().offline_sync_ended.load(std::memory_order_acquire);
  }
  void notify_offline_sync() override {
    if (auto c = client_.lock()) c->state().offline_sync_event.notify_waiters();
  }
  void spawn_stanza_nack(const SharedNode& node, nack::NackReason reason) override {
    if (auto c = client_.lock()) c->receipts().spawn_stanza_nack(node, reason);
  }
  asio::awaitable<std::expected<void, ClientError>> send_raw_bytes(std::vector<std::uint8_t> payload) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(ClientError::not_connected());
    co_return co_await c->core().send_raw_bytes(std::move(payload));
  }
  void react_to_local_identity_change(Jid device) override {
    if (auto c = client_.lock()) c->react_to_local_identity_change(std::move(device));
  }
  asio::awaitable<std::expected<void, message::InboundHookError>> commit_to_hook(
      message::InboundDurabilityHook& hook, std::vector<events::InboundMessage> messages) override {
    auto c = client_.lock();
    if (!c) co_return std::unexpected(message::InboundHookError("the client is gone"));
    co_return co_await hook.commit(std::move(c), std::move(messages));
  }

 private:
  std::weak_ptr<Client> client_;
};

}  // namespace

void Client::wire_receive_service() {
  message::ReceiveService::Needs needs{*signal_store_,
                                       *lid_mapping_,
                                       *devices_,
                                       *retries_,
                                       *own_device_,
                                       ports_.receive_answers,
                                       ports_.offline_receipts,
                                       ports_.message_secrets,
                                       ports_.own_device,
                                       ports_.tc_tokens,
                                       core_->session_stats(),
                                       std::make_shared<ClientReceiveHost>(weak_from_this())};
  receive_ = std::make_unique<message::ReceiveService>(*core_, cache_config_, std::move(needs));
}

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
