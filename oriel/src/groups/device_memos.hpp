#pragma once

// The two per-client memos of a group send, over the caches they live in: the group's
// resolved device set, valid while the same metadata object is used and no user it
// depends on changed devices; and the group's distribution targets, kept only when they
// are empty or only the account's own devices, valid while the device set and the
// sender-key map are the same objects at the same map generation.
//
// The resolvers, the topology and the stores stay with the caller and come in as values:
// `Devices` is the caller's shared device-set type and `jids_of` gives its device JIDs.
// Threads: any task on any thread; the caches take their own lock per call only, so two
// sends that both miss resolve independently and the later insert stays.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cache_config.hpp"
#include "groups/group_devices.hpp"
#include "oriel/portable_cache/portable_cache.hpp"
#include "oriel_core/log.hpp"

namespace oriel::groups {

template <class Devices>
using GroupDevicesMemoCache = portable_cache::PortableCache<Jid, std::shared_ptr<const GroupDevicesMemo<Devices>>>;
template <class Devices>
using SkdmTargetsMemoCache = portable_cache::PortableCache<Jid, SkdmTargetsMemo<Devices>>;

// 64 groups each, no time limits, oldest inserted evicted first.
template <class Devices>
GroupDevicesMemoCache<Devices> make_group_devices_memo_cache() {
  return GroupDevicesMemoCache<Devices>::builder().max_capacity(cache_config::kGroupDevicesMemoCapacity).build();
}
template <class Devices>
SkdmTargetsMemoCache<Devices> make_skdm_targets_memo_cache() {
  return SkdmTargetsMemoCache<Devices>::builder().max_capacity(cache_config::kSenderKeyRecipientsMemoCapacity).build();
}

template <class Devices>
using DeviceJidsOf = std::function<std::span<const Jid>(const Devices&)>;

// The group's devices from the memo, else from `resolve`. `generation` is the topology's
// generation read before this call, so a change recorded while `resolve` runs fails the
// new memo's next check. A failure of `resolve` is returned and leaves the cache as it
// was; nothing is logged.
template <class Devices, class E>
boost::asio::awaitable<std::expected<std::shared_ptr<const Devices>, E>> resolve_group_devices_memoized(
    GroupDevicesMemoCache<Devices> cache, Jid group, std::shared_ptr<const GroupInfo> info, Jid sender,
    std::uint64_t generation, UnchangedFor unchanged_for,
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<const Devices>, E>>()> resolve,
    DeviceJidsOf<Devices> jids_of) {
  if (auto found = co_await cache.get(group); found && *found) {
    const GroupDevicesMemo<Devices>& memo = **found;
    switch (check_group_devices_memo(memo, info, generation, unchanged_for)) {
      case MemoCheck::Hit:
        co_return memo.devices;
      case MemoCheck::Refresh: {
        auto refreshed = std::make_shared<const GroupDevicesMemo<Devices>>(
            GroupDevicesMemo<Devices>{memo.group_info, memo.keys, memo.devices, generation});
        co_await cache.insert(group, refreshed);
        co_return refreshed->devices;
      }
      case MemoCheck::Miss:
        break;
    }
  }
  auto resolved = co_await resolve();
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  std::shared_ptr<const Devices> devices = std::move(*resolved);
  auto keys = group_devices_memo_keys(*info, sender, jids_of(*devices));
  auto memo = std::make_shared<const GroupDevicesMemo<Devices>>(
      GroupDevicesMemo<Devices>{info, std::move(keys), devices, generation});
  co_await cache.insert(std::move(group), std::move(memo));
  co_return devices;
}

template <class Devices>
struct SkdmTargets {
  std::shared_ptr<const Devices> devices;
  std::vector<Jid> targets;
};

// The group's devices and the ones among them that must be sent the sender key. `map` is
// the group's sender-key map, `devices` the outcome of the device resolution; a failed
// resolution logs "Failed to resolve devices for SKDM check in {}: {}" (warn, target
// "oriel::send") and gives nothing. `memo` absent: the memo switch is off, no memo is read
// or written.
template <class Devices, class E>
boost::asio::awaitable<std::optional<SkdmTargets<Devices>>> resolve_skdm_targets_memoized(
    std::optional<SkdmTargetsMemoCache<Devices>> memo, Jid group, std::string group_text,
    sender_key_device_cache::DeviceMapPtr map, std::expected<std::shared_ptr<const Devices>, E> devices, Jid sender,
    std::optional<Jid> own_pn, std::optional<Jid> own_lid, DeviceJidsOf<Devices> jids_of) {
  if (!devices) {
    oriel_core::log::logger("oriel::send")
        ->warn("Failed to resolve devices for SKDM check in {}: {:#}", group_text, devices.error());
    co_return std::nullopt;
  }
  std::shared_ptr<const Devices> set = std::move(*devices);
  std::shared_ptr<const SenderKeyDeviceMap> const_map = map;
  const std::uint64_t generation = map->generation();
  if (memo) {
    if (auto found = co_await memo->get(group); found && found->usable(set, const_map, generation, sender)) {
      co_return SkdmTargets<Devices>{set, std::move(found->targets)};
    }
  }
  std::vector<Jid> targets = filter_skdm_targets(group_text, jids_of(*set), *map, sender);
  if (memo && skdm_targets_memoisable(targets, own_pn, own_lid)) {
    SkdmTargetsMemo<Devices> entry{set, const_map, generation, sender, targets};
    co_await memo->insert(std::move(group), std::move(entry));
  }
  co_return SkdmTargets<Devices>{std::move(set), std::move(targets)};
}

}  // namespace oriel::groups
