// The device handlers' wiring.

#include "handlers/notification/device.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/connection_port.hpp"
#include "oriel/events/event.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"

namespace oriel::handlers::notification::device {

namespace asio = boost::asio;

DeviceNotifications::DeviceNotifications(client::ClientContext& ctx, device_registry::DeviceService& devices,
                                         Needs needs)
    : ctx_(ctx), devices_(devices), needs_(std::move(needs)) {}

}  // namespace oriel::handlers::notification::device
