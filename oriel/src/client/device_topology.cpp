// The client's device ports: the device lookup the device sets of a send ask, the
// sender-key holders' invalidation and the LID port.

#include "oriel/client/client.hpp"
#include "groups/group_service.hpp"
#include "device_registry/device_service.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "post_login/post_login_service.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "usync/specs.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

void Client::wire_device_ports() {
  if (!ports_.devices) ports_.devices = std::make_shared<device_registry::ClientDevices>();
  if (!ports_.sender_key_devices) {
    ports_.sender_key_devices = std::make_shared<sender_key_device_cache::ClientSenderKeyDevices>();
  }
  if (!ports_.lids) ports_.lids = std::make_shared<lid_pn_cache::ClientLids>();
}

}  // namespace oriel::client

namespace oriel::device_registry {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {
auto gone() { return std::unexpected(oriel_core::Error("client is gone")); }
}  // namespace

asio::awaitable<DevicePort::Lookup> ClientDevices::get_user_devices(std::vector<Jid> jids) {
  auto c = client();
  if (!c) co_return gone();
  co_return co_await c->devices().get_user_devices(std::move(jids));
}

asio::awaitable<DevicePort::Lookup> ClientDevices::get_user_devices_owned(std::vector<Jid> account_jids) {
  auto c = client();
  if (!c) co_return gone();
  co_return co_await c->devices().get_user_devices_owned(std::move(account_jids));
}

asio::awaitable<DevicePort::Lookup> ClientDevices::refresh_user_devices(std::vector<Jid> account_jids) {
  auto c = client();
  if (!c) co_return gone();
  co_return co_await c->devices().refresh_user_devices(std::move(account_jids));
}

asio::awaitable<void> ClientDevices::invalidate_user(std::string user) {
  if (auto c = client()) co_await c->devices().invalidate_device_cache(std::move(user));
}

asio::awaitable<std::expected<void, oriel_core::Error>> ClientDevices::sync_own_device_list() {
  auto c = client();
  if (!c) co_return gone();
  co_return co_await c->devices().sync_own_device_list();
}

asio::awaitable<void> ClientDevices::flush_pending_device_sync() {
  if (auto c = client()) co_await c->devices().flush_pending_device_sync();
}

}  // namespace oriel::device_registry

namespace oriel::sender_key_device_cache {

namespace asio = boost::asio;

asio::awaitable<void> ClientSenderKeyDevices::invalidate_group(std::string group) {
  if (auto c = client()) co_await c->group_service().sender_key_device_cache().invalidate(std::move(group));
}

asio::awaitable<void> ClientSenderKeyDevices::invalidate_device(std::string user, std::uint16_t device) {
  if (auto c = client()) co_await c->group_service().sender_key_device_cache().invalidate_entries_for_device(std::move(user), device);
}

}  // namespace oriel::sender_key_device_cache

namespace oriel::lid_pn_cache {

namespace asio = boost::asio;
using oriel_binary::Jid;

asio::awaitable<LidPort::LidAnswer> ClientLids::query_lids(std::vector<Jid> jids) {
  auto c = client();
  if (!c) co_return std::unexpected(request::IqError::not_connected());
  usync::LidQuerySpec spec{std::move(jids), c->context().generate_request_id()};
  co_return co_await c->execute(std::move(spec));
}

std::shared_ptr<const oriel_core::store::AbPropsCache> ClientLids::ab_props() {
  auto c = client();
  return c ? c->post_login_service().ab_props() : nullptr;
}

asio::awaitable<std::optional<std::string>> ClientLids::add_pairing_mapping(std::string lid_user, std::string pn_user) {
  auto c = client();
  if (!c) co_return std::string("client is gone");
  auto added = co_await c->lid_mapping().add_mapping(std::move(lid_user), std::move(pn_user), LearningSource::Pairing);
  if (added) co_return std::nullopt;
  co_return added.error().message();
}

}  // namespace oriel::lid_pn_cache
