#pragma once

// The device-set rules of a group send that need no client: which devices count for the
// participant hash, which may receive the sender key, which users a distribution missed,
// the check of the server's hash on the ack, and the memos that let a repeated send to an
// unchanged group skip the device resolution and the target choice.
//
// All functions are pure and may be called from any thread. Memos hold weak references:
// identity of the shared objects (owner equality), never their content, decides a hit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "oriel/cache_store/cached_values.hpp"
#include "sender_key_device_cache/sender_key_device_cache.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"

namespace oriel::groups {

using cache_store::GroupInfo;
using oriel_binary::Jid;
using sender_key_device_cache::SenderKeyDeviceMap;

// Device 99, or a JID on the hosted or hosted-LID server: never hashed, never a target.
bool is_hosted_device(const Jid& jid) noexcept;

// Same user text and device number (servers not compared).
inline bool same_user_device(const Jid& a, const Jid& b) noexcept {
  return a.user_view() == b.user_view() && a.device == b.device;
}

// The devices a group participant hash covers: `devices` without hosted ones, plus
// `own_device` unless a kept device has its user and device number, sorted and
// de-duplicated by device.
std::vector<Jid> build_group_phash_set(std::span<const Jid> devices, const Jid& own_device);

// Removes, in place and keeping the order of the rest, the sending device itself (user and
// device number) and every hosted device.
void retain_skdm_distribution_targets(std::vector<Jid>& devices, const Jid& sender);

// The user texts of `devices` missing from `distributed` (full JID equality), each once,
// in no particular order; in a LID-addressed group a LID device's phone user is added too
// when the group maps it. None for absent `devices`.
std::vector<std::string> collect_stale_device_users(const std::vector<Jid>* devices,
                                                    std::span<const Jid> distributed, const GroupInfo& info);

// The users whose devices are looked up when every participant device is to receive the
// key: each participant's user, in phone-number form when the group maps its LID, plus
// the sender's own user (in phone-number form when the group maps it) unless present,
// sorted and de-duplicated by user. Logs (debug, target "oriel::send::group") each LID
// replaced by its phone number and the number of users.
std::vector<Jid> distribution_query_users(const GroupInfo& info, const Jid& sender);

// The distribution targets among the resolved `devices`: in a LID-addressed group every
// device the group maps moved to its LID, then sorted and de-duplicated by device, then
// retain_skdm_distribution_targets. Logs the conversion and the filter (debug, target
// "oriel::send::group"; JIDs in their log-safe form).
std::vector<Jid> distribution_targets_from_devices(std::vector<Jid> devices, const GroupInfo& info, const Jid& sender,
                                                   const Jid& group);

// The users whose devices a distribution missed: none unless `stale`; with skipped
// devices, all of their users; otherwise the targets that were not distributed to.
std::vector<std::string> stale_users_for(bool stale, std::span<const Jid> skipped, const std::vector<Jid>* targets,
                                         std::span<const Jid> distributed, const GroupInfo& info);

// True when `targets` is not empty, some own JID is given and every target has the user
// text of a given own JID.
bool skdm_needs_only_own_devices(std::span<const Jid> targets, const std::optional<Jid>& own_pn,
                                 const std::optional<Jid>& own_lid);

// The devices that must be sent the sender key, in input order (duplicates stay): neither
// hosted, nor the sending device, nor warm in `map`. Logs "Resolved {} devices ({} need
// SKDM) for {}" (debug, target "oriel::send").
std::vector<Jid> filter_skdm_targets(std::string_view group, std::span<const Jid> devices,
                                     const SenderKeyDeviceMap& map, const Jid& sender);

// The server's participant hash when the ack carries one that differs, byte for byte,
// from the hash sent; none when it is absent or equal.
std::optional<std::string> phash_mismatch(const oriel_binary::NodeRef& ack, std::string_view ours);

// ---- The account's own sender key of a group ----

// A sender key whose chain has reached this iteration is replaced before the next send.
inline constexpr std::uint32_t kSenderKeyRotationIteration = 1000;

struct SenderKeyCheck {
  bool has_key = false;
  bool rotation_due = false;
  friend bool operator==(const SenderKeyCheck&, const SenderKeyCheck&) = default;
};

// `record` is the stored record (none when there is no key). A record counts as a key even
// with no state; rotation is due when its current state has a chain key at iteration
// kSenderKeyRotationIteration or later.
SenderKeyCheck check_sender_key(oriel_signal::protocol::SenderKeyRecord* record);

// Same owner: both references were made from one shared object, which is still alive.
template <class T, class U>
bool same_live_object(const std::weak_ptr<T>& memo, const std::shared_ptr<U>& current) noexcept {
  if (!current || memo.expired()) return false;
  return !memo.owner_before(current) && !current.owner_before(memo);
}

// ---- Memo of a group's resolved devices ----

using UserKeySet = std::unordered_set<std::string>;

// The devices resolved for one group metadata object. `Devices` is the resolver's shared
// device-set type.
template <class Devices>
struct GroupDevicesMemo {
  std::weak_ptr<const GroupInfo> group_info;
  std::shared_ptr<const UserKeySet> keys;
  std::shared_ptr<const Devices> devices;
  std::uint64_t generation = 0;
};

// Whether the device topology recorded no change of any of `keys` since `generation`.
using UnchangedFor = std::function<bool(std::uint64_t generation, const UserKeySet& keys)>;

enum class MemoCheck : std::uint8_t {
  Hit,      // use the devices as they are
  Refresh,  // use the devices; store the memo again under the current generation
  Miss,     // resolve again
};

// The decision on a found memo: another (or dropped) metadata object misses; the same
// generation hits; otherwise `unchanged_for` decides between refresh and miss.
template <class Devices>
MemoCheck check_group_devices_memo(const GroupDevicesMemo<Devices>& memo,
                                   const std::shared_ptr<const GroupInfo>& info, std::uint64_t current_generation,
                                   const UnchangedFor& unchanged_for) {
  if (!same_live_object(memo.group_info, info)) return MemoCheck::Miss;
  if (memo.generation == current_generation) return MemoCheck::Hit;
  if (memo.keys && unchanged_for(memo.generation, *memo.keys)) return MemoCheck::Refresh;
  return MemoCheck::Miss;
}

// The users whose device-list change must invalidate the memo: every participant and its
// counterpart in the group's LID table, the sender, and the user of every resolved device.
std::shared_ptr<const UserKeySet> group_devices_memo_keys(const GroupInfo& info, const Jid& sender,
                                                          std::span<const Jid> devices);

// ---- Memo of a group's distribution targets ----

template <class Devices>
struct SkdmTargetsMemo {
  std::weak_ptr<const Devices> devices;
  std::weak_ptr<const SenderKeyDeviceMap> device_map;
  std::uint64_t map_generation = 0;
  Jid sender;
  std::vector<Jid> targets;

  // The memo serves a call only for the very same device set and map, the map's current
  // generation and the same sender.
  bool usable(const std::shared_ptr<const Devices>& current_devices,
              const std::shared_ptr<const SenderKeyDeviceMap>& current_map, std::uint64_t generation,
              const Jid& current_sender) const noexcept {
    return same_live_object(devices, current_devices) && same_live_object(device_map, current_map) &&
           map_generation == generation && sender == current_sender;
  }
};

// Only empty results and results of the account's own devices alone are memoised.
inline bool skdm_targets_memoisable(std::span<const Jid> targets, const std::optional<Jid>& own_pn,
                                    const std::optional<Jid>& own_lid) {
  return targets.empty() || skdm_needs_only_own_devices(targets, own_pn, own_lid);
}

}  // namespace oriel::groups
