// Which notifications belong to the device handlers, and the call into them.

#include "handlers/notification/device.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;

bool is_device_notification(const oriel_binary::NodeRef& root) {
  if (root.tag.view() != "notification") return false;
  const auto* type = root.get_attr("type");
  std::string scratch;
  return is_device_notification(root, type ? type->as_str(scratch) : std::string_view());
}

bool is_device_notification(const oriel_binary::NodeRef& root, std::string_view kind) {
  if (root.tag.view() != "notification") return false;
  if (kind == "devices" || kind == "encrypt") return true;
  return kind == "account_sync" && root.get_attr("pushname") == nullptr && root.get_optional_child("devices");
}

asio::awaitable<bool> route_device_notification(std::shared_ptr<Client> client, SharedNode node) {
  const auto& root = node->root();
  if (!is_device_notification(root)) co_return false;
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
  // An account_sync with its "devices" child; the rest of it is the notification handler's.
  co_await handle_account_sync_devices(std::move(client), node, root.get_optional_child("devices"));
  co_return true;
}

}  // namespace oriel::handlers::notification::device
