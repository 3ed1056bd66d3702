#pragma once

// The device sets of a send: the devices of a direct message (the recipient's and the
// account's other devices, in the message's address form) and of a group (every
// participant's and the account's). Both compute afresh on every call and hold no lock;
// the device lookup they ask for missing lists takes what it needs for its writes.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel/device_registry/device_registry.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/error.hpp"

namespace oriel::device_registry {

// What the resolutions use of the device lookup: device lists from the registry where it
// has them, else fetched from the server and stored in the registry. Implemented by the
// client; called from any task.
class DeviceListLookup {
 public:
  virtual ~DeviceListLookup() = default;
  // The device JIDs of the users of `jids` (each reduced to its account form).
  virtual boost::asio::awaitable<std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>> get_user_devices(
      std::vector<oriel_binary::Jid> jids) = 0;
  // The same for account JIDs the caller hands over.
  virtual boost::asio::awaitable<std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>>
  get_user_devices_owned(std::vector<oriel_binary::Jid> account_jids) = 0;
  // An authoritative refresh of those users' lists from the server.
  virtual boost::asio::awaitable<std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>>
  refresh_user_devices(std::vector<oriel_binary::Jid> account_jids) = 0;
};

struct DmDevices {
  std::vector<oriel_binary::Jid> devices;  // sorted, without duplicates
  bool memoizable = false;                 // both lists came from the registry
};

// Hosted devices (device 99, or on the hosted or hosted LID server) are left out of the
// lists read; the sending device is dropped in either form; for a LID wire JID the
// account's phone-number devices are rewritten to its LID (an error without one). A
// recipient without a list stands as the wire JID itself. Warm-up failures are logged.
boost::asio::awaitable<std::expected<DmDevices, oriel_core::Error>> resolve_dm_devices_uncached(
    RegistryParts parts, std::shared_ptr<DeviceListLookup> lookup, oriel_binary::Jid requested, oriel_binary::Jid wire,
    oriel_binary::Jid own_pn, std::optional<oriel_binary::Jid> own_lid, bool force_refresh);

// Every participant's devices and the account's, looked up by phone number wherever a
// LID-addressed group knows one and answered in LID form for exactly those users; in the
// device lookup's order. Hosted devices are kept.
boost::asio::awaitable<std::expected<std::vector<oriel_binary::Jid>, oriel_core::Error>> resolve_group_devices_uncached(
    std::shared_ptr<DeviceListLookup> lookup, std::shared_ptr<const cache_store::GroupInfo> group, oriel_binary::Jid own,
    bool force_refresh);

}  // namespace oriel::device_registry
