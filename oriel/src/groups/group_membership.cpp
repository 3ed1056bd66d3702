// The group notifications' work on the group subsystem: the cached metadata patched or
// dropped under the group's lock, and the account's sender key rotated after the lock of
// the cache step is let go.

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "groups/group_service.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/service/client_context.hpp"
#include "oriel/service/crash_point.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::groups {

namespace asio = boost::asio;
using oriel_binary::Jid;
using oriel_binary::ObservedJid;

namespace {

auto group_log() { return oriel_core::log::logger("Client/Group"); }
auto key_log() { return oriel_core::log::logger("oriel::client::sender_keys"); }

std::string observed(const Jid& jid) { return ObservedJid{jid}.to_string(); }

}  // namespace

// Copies the cached entry, patches the copy and publishes it under the group's metadata lock, so
// no other holder can change the entry between the read and the write. With nothing cached there
// is no member list to patch, and a persisted snapshot would lack this change, so it is dropped
// instead.
template <class Patch>
asio::awaitable<void> GroupService::patch_cached_group(Jid group, std::string_view what, std::size_t count,
                                                       Patch patch) {
  auto alive = ctx_.keep_alive();
  auto guard = co_await lock_group_metadata(group);
  if (auto current = co_await guard.current()) {
    // The cached object is shared and const, and other tasks may still be reading it, so the patch
    // goes to a new object. The new identity also makes memos that refer to the old object miss.
    auto info = std::make_shared<cache_store::GroupInfo>(**current);
    patch(*info);
    co_await guard.publish(std::move(info));
    group_log()->debug("Patched group cache for {}: {} {} participants", observed(group), what, count);
  } else {
    group_log()->debug("Group cache expired for {}: invalidating persisted metadata ({})", observed(group),
                       what == "added" ? "add" : "remove");
    co_await guard.invalidate();
  }
  // The patched entry stored and cached (or the stale one dropped), the notification not
  // yet acknowledged.
  client::crash_point("group_patched");
}

asio::awaitable<void> GroupService::patch_members_added(Jid group, std::vector<cache_store::GroupParticipantInfo> added) {
  const std::size_t count = added.size();
  if (count > kMaxMembersAddedPerNotification) {
    group_log()->warn("Group add for {} lists {} participants: patching the first {}, dropping {}", observed(group),
                      count, kMaxMembersAddedPerNotification, count - kMaxMembersAddedPerNotification);
    // With a limit of 5000 and 5003 entries, the first 5000 stay and the last 3 are erased, before
    // the group's lock is taken.
    added.erase(added.begin() + static_cast<std::ptrdiff_t>(kMaxMembersAddedPerNotification), added.end());
  }
  // The closure refers to `added` in this coroutine's frame, which stays alive because the call
  // below is awaited to its end; a detached call would leave the reference dangling.
  const auto patch = [&added](cache_store::GroupInfo& info) { info.add_participants(added); };
  co_await patch_cached_group(std::move(group), "added", count, patch);
}

asio::awaitable<void> GroupService::patch_members_removed(Jid group, std::vector<std::string> users) {
  const std::size_t count = users.size();
  const auto patch = [&users](cache_store::GroupInfo& info) { info.remove_participants(users); };
  co_await patch_cached_group(std::move(group), "removed", count, patch);
}

asio::awaitable<void> GroupService::invalidate_group_metadata(Jid group) {
  auto alive = ctx_.keep_alive();
  auto guard = co_await lock_group_metadata(std::move(group));
  co_await guard.invalidate();
}

// Gathers the user texts of the leavers, then looks for one of them among the devices recorded as
// holding the sender key. Leavers without the key cause no rotation; a failed read or an
// unreadable row does.
asio::awaitable<void> GroupService::rotate_sender_key_on_participant_remove(Jid group, std::vector<RemovedMember> removed) {
  if (removed.empty()) co_return;
  auto alive = ctx_.keep_alive();
  // Every user a leaver is known under: each address the notification gave, and the other
  // form of each from the LID-PN mapping (read before the group's lock).
  std::set<std::string, std::less<>> users;
  for (const auto& member : removed) {
    for (const Jid* jid : {&member.jid, member.phone_number ? &*member.phone_number : nullptr,
                           member.lid ? &*member.lid : nullptr}) {
      if (jid == nullptr || jid->user_view().empty()) continue;
      users.emplace(jid->user_view());
      auto entry = co_await lids_->get_entry_by_user(*jid);
      // A failed lookup or an unknown user adds nothing; the address from the notification still
      // counts.
      if (entry && *entry) {
        users.emplace(*(*entry)->lid);
        users.emplace(*(*entry)->phone_number);
      }
    }
  }
  const std::string key = group.to_string();
  // Held from the row read through the rotation, so no distribution under this lock can add a
  // holder in between. It is the group's metadata mutex too and not re-entrant, so nothing awaited
  // while it is held may take it again.
  auto lock = co_await signal_->group_distribution_lock(group);
  bool rotate = false;
  auto rows = co_await ctx_.persistence_manager()->get_sender_key_devices(key);
  if (!rows) {
    key_log()->warn("rotate_sender_key_on_participant_remove: read failed for {}: {} — rotating conservatively",
                    observed(group), rows.error().message());
    rotate = true;
  } else {
    for (const auto& [device, has_key] : *rows) {
      if (!has_key) continue;
      auto parsed = Jid::from_str(device);
      if (!parsed) {
        // A holder that cannot be told apart from a leaver: rotating only costs a new key.
        key_log()->warn("rotate_sender_key_on_participant_remove: unreadable sender-key row in {}; rotating",
                        observed(group));
        rotate = true;
        break;
      }
      // Only the user text is compared: a leaver 111 matches a row for device 4 of user 111,
      // whatever the server.
      if (users.contains((*parsed).user_view())) {
        rotate = true;
        break;
      }
    }
  }
  if (!rotate) co_return;
  std::string rotated = key;
  co_await rotate_own_sender_key_state(std::move(rotated));
  // Unlocked by hand so that the flush does not keep other work on this group waiting.
  lock.unlock();
  std::string label = "rotate_on_participant_remove";
  co_await signal_->flush_signal_cache_batch_safe_logged(std::move(label), std::nullopt);
}

// Rotates in the same lock, rotate, unlock, flush order as above, but without consulting the
// device rows.
asio::awaitable<void> GroupService::force_rotate_own_sender_key(Jid group) {
  auto alive = ctx_.keep_alive();
  auto lock = co_await signal_->group_distribution_lock(group);
  std::string key = group.to_string();
  co_await rotate_own_sender_key_state(std::move(key));
  lock.unlock();
  std::string label = "force_rotate_own_sender_key";
  co_await signal_->flush_signal_cache_batch_safe_logged(std::move(label), std::nullopt);
}

}  // namespace oriel::groups
