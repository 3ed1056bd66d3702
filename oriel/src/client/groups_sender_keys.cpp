// Who holds the account's sender key of a group, and the memoised choice of the devices
// that must be sent it, on the client.

#include <utility>

#include "oriel/client/client.hpp"
#include "device_registry/device_service.hpp"
#include "oriel/groups/device_memos.hpp"
#include "oriel/groups/group_devices.hpp"

namespace oriel::client {

namespace asio = boost::asio;
using oriel_binary::Jid;

namespace {

sender_key_device_cache::OwnUsers own_users_of(const Client& client) {
  sender_key_device_cache::OwnUsers own;
  if (auto pn = client.pn()) own.pn = std::string(pn->user_view());
  if (auto lid = client.lid()) own.lid = std::string(lid->user_view());
  return own;
}

std::span<const Jid> jids_of(const groups::ResolvedGroupDevices& d) { return d.devices(); }

}  // namespace

asio::awaitable<sender_key_device_cache::DeviceMapPtr> Client::skdm_device_map(std::string group) {
  auto self = shared_from_this();
  co_return co_await sender_key_device_cache::skdm_device_map(sender_key_devices_, persistence_->backend(),
                                                              std::move(group));
}

std::vector<Jid> Client::filter_skdm_targets(std::string_view group, std::span<const Jid> devices,
                                             const sender_key_device_cache::SenderKeyDeviceMap& map,
                                             const Jid& sender) const {
  return groups::filter_skdm_targets(group, devices, map, sender);
}

asio::awaitable<std::expected<Client::GroupDevicesPtr, oriel_core::Error>> Client::resolve_group_devices_memoized(
    Jid group, GroupInfoPtr info, Jid sender) {
  auto self = shared_from_this();
  auto topology = devices_->topology();
  const std::uint64_t generation = topology->current();
  groups::UnchangedFor unchanged = [topology](std::uint64_t since, const groups::UserKeySet& keys) {
    return topology->unchanged_for(since, [&keys](std::string_view key) { return keys.contains(std::string(key)); });
  };
  std::function<asio::awaitable<std::expected<GroupDevicesPtr, oriel_core::Error>>()> resolve =
      [self, info]() -> asio::awaitable<std::expected<GroupDevicesPtr, oriel_core::Error>> {
    auto devices = co_await self->devices().resolve_group_devices_uncached(info, false);
    if (!devices) co_return std::unexpected(std::move(devices).error());
    co_return std::make_shared<const groups::ResolvedGroupDevices>(std::move(*devices));
  };
  co_return co_await groups::resolve_group_devices_memoized<groups::ResolvedGroupDevices, oriel_core::Error>(
      group_devices_memo_, std::move(group), std::move(info), std::move(sender), generation, std::move(unchanged),
      std::move(resolve), jids_of);
}

asio::awaitable<std::optional<Client::SkdmTargets>> Client::resolve_skdm_targets_memoized(Jid group,
                                                                                        std::string group_text,
                                                                                        GroupInfoPtr info, Jid sender) {
  auto self = shared_from_this();
  auto map = co_await skdm_device_map(group_text);
  std::expected<GroupDevicesPtr, oriel_core::Error> devices = std::unexpected(oriel_core::Error("unresolved"));
  if (device_memo_enabled_) {
    devices = co_await resolve_group_devices_memoized(group, info, sender);
  } else {
    auto plain = co_await devices_->resolve_group_devices_uncached(info, false);
    if (plain) {
      devices = std::make_shared<const groups::ResolvedGroupDevices>(std::move(*plain));
    } else {
      devices = std::unexpected(std::move(plain).error());
    }
  }
  std::optional<groups::SkdmTargetsMemoCache<groups::ResolvedGroupDevices>> memo;
  if (device_memo_enabled_) memo = skdm_targets_memo_;
  co_return co_await groups::resolve_skdm_targets_memoized<groups::ResolvedGroupDevices, oriel_core::Error>(
      std::move(memo), std::move(group), std::move(group_text), std::move(map), std::move(devices), std::move(sender),
      pn(), lid(), jids_of);
}

asio::awaitable<std::expected<void, oriel_core::Error>> Client::set_sender_key_status_for_devices(
    std::string group, std::vector<Jid> devices, bool has_key, bool skip_own_devices) {
  auto self = shared_from_this();
  std::optional<sender_key_device_cache::OwnUsers> own;
  if (skip_own_devices) own = own_users_of(*this);
  co_return co_await sender_key_device_cache::set_sender_key_status_for_devices(
      persistence_->backend(), sender_key_devices_, std::move(group), std::move(devices), has_key, std::move(own));
}

asio::awaitable<void> Client::update_sender_key_devices(std::string group, std::vector<Jid> devices) {
  auto self = shared_from_this();
  co_await sender_key_device_cache::update_sender_key_devices(persistence_->backend(), sender_key_devices_,
                                                              std::move(group), std::move(devices), own_users_of(*this));
}

}  // namespace oriel::client
