// Which notifications belong to the device handlers, and the call into them.

#include "handlers/notification/device.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;

asio::awaitable<bool> route_device_notification(std::shared_ptr<Client> client, SharedNode node) {
  const auto& root = node->root();
  if (root.tag.view() != "notification") co_return false;
  const auto* type = root.get_attr("type");
  const std::string kind = type ? type->to_string() : std::string();
  if (kind == "devices") {
    co_await handle_devices_notification(std::move(client), std::move(node));
    co_return true;
  }
  if (kind == "encrypt") {
    co_await handle_encrypt_notification(std::move(client), std::move(node));
    co_return true;
  }
  if (kind == "account_sync" && root.get_attr("pushname") == nullptr) {
    // The rest of an account_sync notification is the notification handler's.
    if (const auto* devices = root.get_optional_child("devices")) {
      co_await handle_account_sync_devices(std::move(client), node, devices);
      co_return true;
    }
  }
  co_return false;
}

}  // namespace oriel::handlers::notification::device
