#include "stanza/devices_account_sync.hpp"

#include <limits>
#include <unordered_set>

#include "stanza/devices_patch.hpp"
#include "oriel_binary/attrs.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::stanza::devices {

using oriel_binary::AttrParserRef;
using oriel_binary::Jid;
using oriel_binary::NodeRef;

std::vector<AccountSyncDevice> parse_account_sync_device_list(const NodeRef& devices) {
  std::vector<AccountSyncDevice> out;
  const auto* children = devices.children();
  if (!children) return out;
  out.reserve(4);
  std::unordered_set<std::uint16_t> seen;
  for (const NodeRef& child : *children) {
    if (child.tag != "device") continue;
    AttrParserRef a(child);
    auto jid = a.optional_jid("jid");
    // A device number listed twice is one device: its first entry counts.
    if (!jid || !seen.insert(jid->device).second) continue;
    AccountSyncDevice d{std::nullopt, std::move(*jid)};
    if (auto k = a.optional_u64("key-index")) {
      if (*k <= std::numeric_limits<std::uint32_t>::max()) {
        d.key_index = static_cast<std::uint32_t>(*k);
      } else {
        oriel_core::log::logger("Client/AccountSync")
            ->warn("account_sync device {} 'key-index' value {} exceeds u32::MAX; stored without key index",
                   oriel_binary::ObservedJid{d.jid}.to_string(), *k);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<AccountSyncDevices> AccountSyncDevices::read(const NodeRef& notification, const NodeRef& devices) {
  AttrParserRef na(notification);
  auto from = na.optional_jid("from");
  if (!from) return std::nullopt;
  AccountSyncDevices r;
  r.from = std::move(*from);
  if (auto t = na.optional_u64("t"); t && *t <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    r.timestamp = static_cast<std::int64_t>(*t);
  }
  AttrParserRef da(devices);
  r.dhash = da.optional_string("dhash");
  r.devices = parse_account_sync_device_list(devices);
  return r;
}

bool AccountSyncDevices::is_from_own_account(const std::optional<Jid>& own_pn,
                                             const std::optional<Jid>& own_lid) const noexcept {
  auto same = [&](const std::optional<Jid>& own) {
    return own && own->user == from.user && own->server == from.server;
  };
  return same(own_pn) || same(own_lid);
}

store::DeviceListRecord AccountSyncDevices::to_record(std::int64_t now_secs,
                                                      std::optional<std::uint32_t> stored_raw_id) const {
  store::DeviceListRecord r;
  r.user = from.user.str();
  r.devices.reserve(devices.size());
  for (const auto& d : devices) r.devices.push_back(store::DeviceInfo{d.jid.device, d.key_index, is_hosted_device(d.jid)});
  r.timestamp = timestamp.value_or(now_secs);
  r.phash = dhash;
  r.raw_id = stored_raw_id;
  return r;
}

}  // namespace oriel::stanza::devices
