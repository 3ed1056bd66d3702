#include "oriel/device_registry/device_resolution.hpp"

#include <algorithm>

#include "address/signal_address.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "device_registry/device_registry_log.hpp"

namespace oriel::device_registry {

using oriel_binary::Jid;
using oriel_binary::Server;

namespace {

bool is_hosted(const Jid& j) { return j.device == 99 || j.server == Server::Hosted || j.server == Server::HostedLid; }

// A message to the account itself: the wire JID names the account's own user.
bool is_self_dm(const Jid& wire, const Jid& own_pn, const std::optional<Jid>& own_lid) {
  if (wire.server == Server::Pn) return wire.user_view() == own_pn.user_view();
  return wire.server == Server::Lid && own_lid && wire.user_view() == own_lid->user_view();
}

// A registry read, then, when it found nothing, one warm-up through the lookup and a second read.
boost::asio::awaitable<std::optional<std::vector<Jid>>> read_with_warm_up(RegistryParts parts,
                                                                          std::shared_ptr<DeviceListLookup> lookup,
                                                                          Jid read_as, Jid warm_up, bool own) {
  auto found = co_await get_devices_from_registry(parts, read_as);
  if (found) co_return found;
  std::vector<Jid> asked = {warm_up};
  auto warmed = co_await lookup->get_user_devices(std::move(asked));
  if (!warmed) {
    if (own) {
      registry_log()->warn("own device-list warmup failed: {}", warmed.error());
    } else {
      registry_log()->warn("device-list warmup for {} failed: {}", oriel_binary::ObservedJid{warm_up}.to_string(),
                           warmed.error());
    }
  }
  co_return co_await get_devices_from_registry(parts, read_as);
}

void append_unhosted(std::vector<Jid>& out, const std::vector<Jid>& list) {
  for (const auto& j : list) {
    if (!is_hosted(j)) out.push_back(j);
  }
}

}  // namespace

boost::asio::awaitable<std::expected<DmDevices, oriel_core::Error>> resolve_dm_devices_uncached(
    RegistryParts parts, std::shared_ptr<DeviceListLookup> lookup, Jid requested, Jid wire, Jid own_pn,
    std::optional<Jid> own_lid, bool force_refresh) {
  if (force_refresh) {
    std::vector<Jid> users = {wire.to_non_ad(), own_pn.to_non_ad()};
    auto refreshed = co_await lookup->refresh_user_devices(std::move(users));
    if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  }
  auto recipient = co_await read_with_warm_up(parts, lookup, wire, requested, false);
  const bool self = is_self_dm(wire, own_pn, own_lid);
  const bool skip_own = self && recipient.has_value();
  std::optional<std::vector<Jid>> own;
  if (!skip_own) own = co_await read_with_warm_up(parts, lookup, own_pn, own_pn, true);

  DmDevices out;
  if (recipient) {
    append_unhosted(out.devices, *recipient);
  } else {
    out.devices.push_back(wire);
  }
  if (own) append_unhosted(out.devices, *own);
  std::erase_if(out.devices, [&](const Jid& j) {
    if (j.user_view() == own_pn.user_view() && j.device == own_pn.device) return true;
    return own_lid && j.user_view() == own_lid->user_view() && j.device == own_lid->device;
  });
  if (wire.server == Server::Lid) {
    if (!own_lid) co_return std::unexpected(oriel_core::Error("Cannot send a LID-addressed DM before the device LID is known"));
    for (auto& j : out.devices) {
      if (j.server == Server::Pn && j.user_view() == own_pn.user_view()) {
        j = Jid(own_lid->user, Server::Lid, 0, j.device, 0);
      }
    }
  }
  address::sort_dedup_by_device(out.devices);
  out.memoizable = recipient.has_value() && (own.has_value() || skip_own);
  co_return out;
}

boost::asio::awaitable<std::expected<std::vector<Jid>, oriel_core::Error>> resolve_group_devices_uncached(
    std::shared_ptr<DeviceListLookup> lookup, std::shared_ptr<const cache_store::GroupInfo> group, Jid own,
    bool force_refresh) {
  const bool lid_group = group->addressing_mode == cache_store::AddressingMode::Lid;
  // In a LID group, a LID member the group's table knows is looked up by its phone number.
  auto lookup_form = [&](const Jid& j) {
    if (lid_group && j.server == Server::Lid) {
      if (auto pn = group->phone_jid_for_lid_user(j.user_view())) return pn->to_non_ad();
    }
    return j.to_non_ad();
  };
  std::vector<Jid> users;
  users.reserve(group->participants.size() + 1);
  bool own_listed = false;
  for (const auto& p : group->participants) {
    users.push_back(lookup_form(p));
    own_listed = own_listed || p.user_view() == own.user_view();
  }
  if (!own_listed) users.push_back(lookup_form(own));
  std::expected<std::vector<Jid>, oriel_core::Error> devices;
  if (force_refresh) {
    devices = co_await lookup->refresh_user_devices(std::move(users));
  } else {
    devices = co_await lookup->get_user_devices_owned(std::move(users));
  }
  if (!devices) co_return devices;
  if (lid_group) {
    for (auto& d : *devices) d = group->phone_device_jid_into_lid(d);
  }
  co_return devices;
}

}  // namespace oriel::device_registry
