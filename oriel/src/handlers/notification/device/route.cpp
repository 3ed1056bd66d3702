// The device notifications' service: its assembly and the port's entries.

#include "handlers/notification/device.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;

DeviceNotifications::DeviceNotifications(client::ClientContext& ctx, Needs needs)
    : ctx_(ctx), needs_(std::move(needs)) {}

asio::awaitable<void> DeviceNotifications::on_devices_notification(SharedNode node) {
  co_await handle_devices_notification(std::move(node));
}

asio::awaitable<void> DeviceNotifications::on_encrypt_notification(SharedNode node) {
  co_await handle_encrypt_notification(std::move(node));
}

asio::awaitable<void> DeviceNotifications::on_account_sync_devices(SharedNode node) {
  const auto* devices = node->root().get_optional_child("devices");
  if (devices == nullptr) co_return;
  SharedNode held = node;
  co_await handle_account_sync_devices(std::move(held), devices);
}

}  // namespace oriel::handlers::notification::device
