// Which notifications belong to the device handlers, and the call into them.

#include "handlers/notification/device.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"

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

asio::awaitable<bool> DeviceNotifications::route_device_notification(SharedNode node) {
  auto alive = ctx_.keep_alive();
  if (!alive) co_return true;
  const auto& root = node->root();
  if (!is_device_notification(root)) co_return false;
  const auto* type = root.get_attr("type");
  const std::string kind = type ? type->to_string() : std::string();
  if (kind == "devices") {
    co_await handle_devices_notification(std::move(node));
    co_return true;
  }
  if (kind == "encrypt") {
    co_await handle_encrypt_notification(std::move(node));
    co_return true;
  }
  // An account_sync with its "devices" child; the rest of it is the notification handler's.
  co_await handle_account_sync_devices(node, root.get_optional_child("devices"));
  co_return true;
}

namespace {

class DeviceRoute final : public client::NotificationRoute {
 public:
  explicit DeviceRoute(DeviceNotifications& notifications) : notifications_(notifications) {}
  bool takes(const oriel_binary::NodeRef& root, std::string_view type) const override {
    return is_device_notification(root, type);
  }
  asio::awaitable<bool> handle(SharedNode node) override {
    co_return co_await notifications_.route_device_notification(std::move(node));
  }

 private:
  DeviceNotifications& notifications_;
};

}  // namespace

DeviceNotifications::DeviceNotifications(client::ClientContext& ctx, device_registry::DeviceService& devices,
                                         Needs needs)
    : ctx_(ctx), devices_(devices), needs_(std::move(needs)) {}

void DeviceNotifications::register_handlers(client::StanzaRouter& router) {
  router.add_notification_route(std::make_shared<DeviceRoute>(*this));
}

}  // namespace oriel::handlers::notification::device
