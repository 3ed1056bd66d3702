#pragma once

// The device port's forwarding test provider (see forwarding_ports.hpp); only public
// headers, for the tests of other packages too.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oriel/device_registry/device_port.hpp"
#include "oriel/service/ports.hpp"

namespace oriel::testing {

struct ForwardingDevices : client::Forwarding<device_registry::DevicePort> {
  boost::asio::awaitable<Lookup> get_user_devices(std::vector<oriel_binary::Jid> jids) override {
    return own().get_user_devices(std::move(jids));
  }
  boost::asio::awaitable<Lookup> get_user_devices_owned(std::vector<oriel_binary::Jid> jids) override {
    return own().get_user_devices_owned(std::move(jids));
  }
  boost::asio::awaitable<Lookup> refresh_user_devices(std::vector<oriel_binary::Jid> jids) override {
    return own().refresh_user_devices(std::move(jids));
  }
  boost::asio::awaitable<void> invalidate_user(std::string user) override { return own().invalidate_user(std::move(user)); }
  boost::asio::awaitable<std::expected<void, oriel_core::Error>> sync_own_device_list() override {
    return own().sync_own_device_list();
  }
  boost::asio::awaitable<void> flush_pending_device_sync() override { return own().flush_pending_device_sync(); }
  boost::asio::awaitable<bool> has_device(std::string user, std::uint16_t device) override {
    return own().has_device(std::move(user), device);
  }
  boost::asio::awaitable<bool> is_from_known_device(oriel_binary::Jid jid) override {
    return own().is_from_known_device(std::move(jid));
  }
  boost::asio::awaitable<void> schedule_unknown_device_sync(oriel_binary::Jid jid) override {
    return own().schedule_unknown_device_sync(std::move(jid));
  }
  std::shared_ptr<device_registry::DeviceSyncHost> device_sync_host() override { return own().device_sync_host(); }
  boost::asio::awaitable<void> clear_registry_after_identity_change(oriel_binary::Jid device) override {
    return own().clear_registry_after_identity_change(std::move(device));
  }
  boost::asio::awaitable<std::expected<device_registry::DmDevices, oriel_core::Error>> resolve_dm_devices_uncached(
      oriel_binary::Jid requested, oriel_binary::Jid wire, bool force_refresh) override {
    return own().resolve_dm_devices_uncached(std::move(requested), std::move(wire), force_refresh);
  }
  boost::asio::awaitable<Lookup> resolve_group_devices_uncached(std::shared_ptr<const cache_store::GroupInfo> group,
                                                                bool force_refresh) override {
    return own().resolve_group_devices_uncached(std::move(group), force_refresh);
  }
  const std::shared_ptr<device_topology::DeviceTopology>& topology() const override { return own().topology(); }
};

}  // namespace oriel::testing
