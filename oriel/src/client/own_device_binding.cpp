// The own-device service's side on the client: its host (the history-sync switch, the
// connection's flags, the end of offline delivery and the drain) and the own-device port's provider. Each holds the
// client weakly, so the service the client owns never keeps it alive.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "message/receive_service.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "own_device/own_device_port.hpp"
#include "own_device/own_device_service.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using Weak = std::weak_ptr<Client>;

namespace {

class ClientOwnDeviceHost final : public own_device::OwnDeviceHost, public own_device::KeyShareReadiness {
 public:
  explicit ClientOwnDeviceHost(Weak client) : client_(std::move(client)) {}

  bool history_sync_ignored() const override {
    auto c = client_.lock();
    return c && c->state().ignore_history_sync;
  }
  bool stopping() const override {
    auto c = client_.lock();
    return !c || c->state().expected_disconnect.load(std::memory_order_acquire) || !c->state().is_running.load(std::memory_order_acquire);
  }

  oriel_core::sync::Notify::Listener listen_offline_delivery() override {
    auto c = client_.lock();
    return c ? c->state().offline_sync_event.listen() : oriel_core::sync::Notify::Listener();
  }
  bool live() const override {
    auto c = client_.lock();
    return c && c->state().offline_sync_completed.load(std::memory_order_acquire) &&
           !c->receive_service().pipeline()->batcher().is_active();
  }

 private:
  Weak client_;
};

}  // namespace

void Client::wire_own_device_service() {
  auto host = std::make_shared<ClientOwnDeviceHost>(weak_from_this());
  own_device_ = std::make_unique<own_device::OwnDeviceService>(
      *core_, own_device::OwnDeviceService::Needs{*lid_mapping_, *devices_, *send_service_, *retries_, host, host});
}

}  // namespace oriel::client

namespace oriel::own_device {

namespace asio = boost::asio;

asio::awaitable<void> ClientOwnDevice::handle_own_device_protocol_message(SharedMessage message, SharedInfo info) {
  if (auto c = client()) co_await c->own_device().handle_own_device_protocol_message(std::move(message), std::move(info));
}

}  // namespace oriel::own_device
