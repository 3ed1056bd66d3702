#pragma once

// A group's metadata on the client: the guard that serialises every read-modify-write of
// one group's metadata (the same per-group mutex as the group's sender-key distribution,
// not re-entrant), and `Groups`, the metadata query that answers from the group cache or
// asks the server with the participant hash of what it already holds (in memory or as the
// snapshot persisted in the store), so that an unchanged group comes back as not-modified.
//
// Both hold the client (through a keep-alive) and the group service; they are short-lived
// values used inside one call, on any task of the client's runtime. Store and cache
// failures are logged (target "oriel::features::groups") and never returned.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "oriel/cache_store/cached_values.hpp"
#include "oriel/send/types.hpp"
#include "oriel_binary/jid.hpp"
#include "oriel_core/sync/mutex.hpp"

namespace oriel::groups {
class GroupService;
}  // namespace oriel::groups

namespace oriel::groups {

using GroupInfoPtr = std::shared_ptr<const cache_store::GroupInfo>;

// Restarts of one query after the cache changed under an optimistic commit; after the last
// one a fresh answer is returned unpublished.
inline constexpr int kMaxGroupQueryRestarts = 3;

class GroupMetadataGuard {
 public:
  // `alive` keeps the client, and so `service`, alive while the guard exists.
  GroupMetadataGuard(std::shared_ptr<const void> alive, GroupService& service, oriel_binary::Jid group,
                     oriel_core::sync::Mutex::Guard held);

  // The group-cache entry (an expired or undecodable one reads as absent).
  boost::asio::awaitable<std::optional<GroupInfoPtr>> current() const;
  // Into the group cache only.
  boost::asio::awaitable<void> cache(GroupInfoPtr info) const;
  // The JSON snapshot into the store, then the cache.
  boost::asio::awaitable<void> publish(GroupInfoPtr info) const;
  // The snapshot deleted, then the cache entry removed.
  boost::asio::awaitable<void> invalidate() const;

  const oriel_binary::Jid& group() const noexcept { return group_; }
  // Lets go of the group's mutex now (the guard's operations still work but no longer
  // exclude anyone).
  void release() { held_.unlock(); }

 private:
  std::shared_ptr<const void> alive_;
  GroupService* service_;
  oriel_binary::Jid group_;
  oriel_core::sync::Mutex::Guard held_;
};

class Groups {
 public:
  Groups(std::shared_ptr<const void> alive, GroupService& service) : alive_(std::move(alive)), service_(&service) {}

  // query_info_with_freshness(group, false).
  boost::asio::awaitable<std::expected<GroupInfoPtr, send::GroupError>> query_info(oriel_binary::Jid group) const;
  // The cached entry unless `refresh` or a miss; then the server is asked with the cached
  // entry (if any) as what is known. The cache read takes no lock.
  boost::asio::awaitable<std::expected<GroupInfoPtr, send::GroupError>> query_info_with_freshness(
      oriel_binary::Jid group, bool refresh) const;
  // Asks the server. With `known` absent the cache and then the stored snapshot supply the
  // hash, the group locked across the exchange when the cache had nothing. A fresh answer is
  // published only while the cache still holds the very object the query started from.
  boost::asio::awaitable<std::expected<GroupInfoPtr, send::GroupError>> query_info_from_source(
      oriel_binary::Jid group, std::optional<GroupInfoPtr> known) const;

 private:
  std::shared_ptr<const void> alive_;
  GroupService* service_;
};

}  // namespace oriel::groups
