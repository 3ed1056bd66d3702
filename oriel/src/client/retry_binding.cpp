// The retry service's side on the client: its host (the connection's receipts and acks,
// the encryption's resolver, identity changes) and its construction.

#include "oriel/client/client.hpp"
#include "receipt/receipt_service.hpp"
#include "client/connection_core.hpp"
#include "device_registry/device_service.hpp"
#include "groups/group_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "prekeys/session_service.hpp"
#include "retry/retry_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

class ClientRetryHost final : public retry::RetryHost {
 public:
  explicit ClientRetryHost(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  asio::awaitable<void> send_delivery_receipt_now(retry::SharedInfo info) override {
    auto c = client_.lock();
    if (!c) co_return;
    co_await c->receipts().send_delivery_receipt_now(std::move(info));
  }

  void send_message_transport_ack(retry::SharedInfo info) override {
    if (auto c = client_.lock()) c->receipts().send_message_transport_ack(*info);
  }

  std::shared_ptr<SendContextResolver> send_context() override {
    auto c = client_.lock();
    return c ? c->send_context() : nullptr;
  }

  void react_to_local_identity_change(Jid device) override {
    if (auto c = client_.lock()) c->react_to_local_identity_change(std::move(device));
  }

 private:
  std::weak_ptr<Client> client_;
};

}  // namespace

void Client::wire_retry_service() {
  retry::RetryService::Needs needs{*signal_store_,
                                   *lid_mapping_,
                                   *devices_,
                                   *sessions_,
                                   *group_service_,
                                   ports_.sessions,
                                   ports_.peer_sends,
                                   ports_.group_info,
                                   ports_.sender_key_devices,
                                   ports_.devices,
                                   ports_.recovered_messages,
                                   std::make_shared<ClientRetryHost>(weak_from_this())};
  retries_ = std::make_unique<retry::RetryService>(*core_, cache_config_, std::move(needs));
}

}  // namespace oriel::client
