#pragma once

// The client's context, its services and the ports held by reference by name only, for headers that hold references to
// them without needing their definitions (each service's own header has its contract).

namespace oriel::client {
class ClientContext;
}  // namespace oriel::client

namespace oriel::signal_store {
class SignalStoreService;
class SignalStorePort;
}  // namespace oriel::signal_store

namespace oriel::lid_pn_cache {
class LidMappingService;
class LidMappingPort;
}  // namespace oriel::lid_pn_cache

namespace oriel::device_registry {
class DeviceService;
}  // namespace oriel::device_registry

namespace oriel::msg_secret {
class MessageSecretService;
}  // namespace oriel::msg_secret

namespace oriel::groups {
class GroupService;
}  // namespace oriel::groups

namespace oriel::prekeys {
class SessionService;
}  // namespace oriel::prekeys

namespace oriel::tctoken {
class TcTokenService;
}  // namespace oriel::tctoken

namespace oriel::send {
class SendService;
}  // namespace oriel::send

namespace oriel::message {
class ReceiveService;
}  // namespace oriel::message

namespace oriel::retry {
class RetryService;
}  // namespace oriel::retry

namespace oriel::receipt {
class ReceiptService;
}  // namespace oriel::receipt

namespace oriel::pair {
class LinkingService;
}  // namespace oriel::pair

namespace oriel::own_device {
class OwnDeviceService;
}  // namespace oriel::own_device

namespace oriel::post_login {
class PostLoginService;
}  // namespace oriel::post_login
