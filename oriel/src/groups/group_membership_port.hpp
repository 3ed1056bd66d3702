#pragma once

// GroupMembershipPort: what the group notifications ask of the group subsystem: the cached
// metadata patched for added or removed members (or dropped when nothing is cached or a
// member's number changed), and the account's sender key of the group rotated when a
// member who held it leaves, or unconditionally.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel_binary/jid.hpp"

namespace oriel::groups {

// A member who left, with every address the notification gave for it.
struct RemovedMember {
  oriel_binary::Jid jid;
  std::optional<oriel_binary::Jid> phone_number;
  std::optional<oriel_binary::Jid> lid;
};

// The most members one "add" patches into a cached group; entries past it are dropped with
// a warning. No group this client meets comes near it: a longer list is malformed or
// hostile, and patching it would hold the group's lock (and every send to the group) for
// its whole length.
inline constexpr std::size_t kMaxMembersAddedPerNotification = 5000;

class GroupMembershipPort {
 public:
  virtual ~GroupMembershipPort() = default;

  // Under the group's lock: the cached entry takes the members (the first
  // kMaxMembersAddedPerNotification of them) and is published, else the stored metadata is
  // invalidated.
  virtual boost::asio::awaitable<void> patch_members_added(oriel_binary::Jid group,
                                                           std::vector<cache_store::GroupParticipantInfo> added) = 0;
  // The same for members (their user texts) who left.
  virtual boost::asio::awaitable<void> patch_members_removed(oriel_binary::Jid group, std::vector<std::string> users) = 0;
  // Under the group's lock: the stored metadata and the cache entry dropped.
  virtual boost::asio::awaitable<void> invalidate_group_metadata(oriel_binary::Jid group) = 0;
  // Rotates the account's sender key of the group when one who left held it (or when that
  // cannot be told), then flushes the Signal store.
  virtual boost::asio::awaitable<void> rotate_sender_key_on_participant_remove(oriel_binary::Jid group,
                                                                              std::vector<RemovedMember> removed) = 0;
  // Rotates it unconditionally, then flushes.
  virtual boost::asio::awaitable<void> force_rotate_own_sender_key(oriel_binary::Jid group) = 0;
};

}  // namespace oriel::groups
