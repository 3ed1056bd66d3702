// The group metadata guard and query on the client.

#include <utility>

#include "oriel/client/client.hpp"
#include "lid_pn_cache/lid_mapping_service.hpp"
#include "oriel/signal_store/signal_store_service.hpp"
#include "groups/group_metadata.hpp"
#include "groups/group_query.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/message_utils.hpp"

namespace oriel::groups {

namespace asio = boost::asio;
using client::Client;
using send::GroupError;

namespace {

constexpr const char* kTarget = "oriel::features::groups";

auto log() { return oriel_core::log::logger(kTarget); }

// The snapshot into the store (a failure only logged), then the cache.
asio::awaitable<void> publish_entry(std::shared_ptr<Client> client, Jid group, GroupInfoPtr info) {
  const std::string key = group.to_string();
  std::string text = info->serialize();
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto put = co_await client->persistence_manager()->backend()->put_group_metadata(key, std::move(bytes));
  if (!put) log()->warn("Failed to persist group metadata for {}: {}", oriel_binary::ObservedJid{group}.to_string(), put.error());
  auto cache = co_await client->get_group_cache();
  co_await cache->insert(std::move(group), std::move(info));
}

// The stored snapshot; every failure reads as none.
asio::awaitable<std::optional<GroupInfoPtr>> read_snapshot(std::shared_ptr<Client> client, std::string key) {
  auto row = co_await client->persistence_manager()->backend()->get_group_metadata(std::move(key));
  if (!row || !*row) co_return std::nullopt;
  const auto& bytes = **row;
  auto info = cache_store::GroupInfo::deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!info) co_return std::nullopt;
  co_return std::make_shared<const cache_store::GroupInfo>(std::move(*info));
}

std::optional<std::string> phash_of(const GroupInfoPtr& info) {
  if (!info) return std::nullopt;
  auto h = oriel_core::messages::MessageUtils::participant_list_hash(info->participants);
  if (!h) return std::nullopt;
  return std::move(*h);
}

bool same_object(const GroupInfoPtr& a, const GroupInfoPtr& b) {
  return a && b && !a.owner_before(b) && !b.owner_before(a);
}

GroupError nothing_cached() {
  return GroupError::invalid_request("server returned not-modified group but nothing was cached");
}

// The answer's LID / phone-number pairs learned as one batch (source other) under the
// mutation lock, the store writes left to the background.
asio::awaitable<void> learn_pairs(std::shared_ptr<Client> client, const cache_store::GroupInfo& info) {
  auto pairs = lid_pn_pairs_to_learn(info);
  if (pairs.empty()) co_return;
  std::vector<lid_pn_cache::LidPnPair> batch;
  batch.reserve(pairs.size());
  for (auto& [lid, pn] : pairs) batch.push_back(lid_pn_cache::LidPnPair{std::move(lid), std::move(pn)});
  lid_pn_cache::LidPnBatchRecord record;
  {
    auto guard = co_await client->lid_mapping().cache()->lock_mutation();
    record = co_await client->lid_mapping().record_batch_in_memory_guarded(std::move(batch),
                                                                    lid_pn_cache::LearningSource::Other, guard);
  }
  client->lid_mapping().finish_batch_learning(std::move(record));
}

}  // namespace

GroupMetadataGuard::GroupMetadataGuard(std::shared_ptr<Client> client, Jid group, oriel_core::sync::Mutex::Guard held)
    : client_(std::move(client)), group_(std::move(group)), held_(std::move(held)) {}

asio::awaitable<std::optional<GroupInfoPtr>> GroupMetadataGuard::current() const {
  auto cache = co_await client_->get_group_cache();
  co_return co_await cache->get(group_);
}

asio::awaitable<void> GroupMetadataGuard::cache(GroupInfoPtr info) const {
  auto cache = co_await client_->get_group_cache();
  co_await cache->insert(group_, std::move(info));
}

asio::awaitable<void> GroupMetadataGuard::publish(GroupInfoPtr info) const {
  co_await publish_entry(client_, group_, std::move(info));
}

// The cached entry goes first: a send reads the cache without this lock, so between a
// store delete and the cache drop it would still be handed the stale members. The cache
// is only filled again under the lock, so once the store row is gone so is the entry.
asio::awaitable<void> GroupMetadataGuard::invalidate() const {
  auto cache = co_await client_->get_group_cache();
  co_await cache->invalidate(group_);
  auto deleted = co_await client_->persistence_manager()->backend()->delete_group_metadata(group_.to_string());
  if (!deleted) {
    log()->warn("Failed to invalidate persisted group metadata for {}: {}", oriel_binary::ObservedJid{group_}.to_string(),
                deleted.error());
  }
}

asio::awaitable<std::expected<GroupInfoPtr, GroupError>> Groups::query_info(Jid group) const {
  co_return co_await query_info_with_freshness(std::move(group), false);
}

asio::awaitable<std::expected<GroupInfoPtr, GroupError>> Groups::query_info_with_freshness(Jid group,
                                                                                           bool refresh) const {
  auto cache = co_await client_->get_group_cache();
  std::optional<GroupInfoPtr> cached = co_await cache->get(group);
  if (cached && !refresh) co_return std::move(*cached);
  co_return co_await query_info_from_source(std::move(group), std::move(cached));
}

asio::awaitable<std::expected<GroupInfoPtr, GroupError>> Groups::query_info_from_source(
    Jid group, std::optional<GroupInfoPtr> known) const {
  std::shared_ptr<Client> client = client_;
  const std::string key = group.to_string();
  for (int attempt = 0;; ++attempt) {
    const bool last_attempt = attempt == kMaxGroupQueryRestarts;
    std::optional<GroupMetadataGuard> held;
    std::optional<GroupInfoPtr> snapshot;
    if (!known) {
      held.emplace(co_await client->lock_group_metadata(group));
      if (auto current = co_await held->current()) {
        known = std::move(*current);
        held.reset();
      } else {
        snapshot = co_await read_snapshot(client, key);
      }
    }
    std::optional<std::string> phash = phash_of(known ? *known : snapshot ? *snapshot : nullptr);
    auto query = GroupQueryIq::with_phash(group, std::move(phash));
    auto answer = co_await client->execute(std::move(query));
    if (!answer) co_return std::unexpected(GroupError::iq(std::move(answer).error()));

    if (!*answer) {
      // Not modified: what we hold is current.
      if (held) {
        if (!snapshot) co_return std::unexpected(nothing_cached());
        co_await held->cache(*snapshot);
        co_return std::move(*snapshot);
      }
      {
        auto again = co_await client->lock_group_metadata(group);
        if (auto current = co_await again.current()) co_return std::move(*current);
      }
      if (last_attempt) co_return std::unexpected(nothing_cached());
      known.reset();
      continue;
    }

    auto fresh = std::make_shared<const cache_store::GroupInfo>(group_info_from_response(**answer));
    co_await learn_pairs(client, *fresh);
    if (held) {
      co_await held->publish(fresh);
      co_return fresh;
    }
    {
      auto again = co_await client->lock_group_metadata(group);
      auto current = co_await again.current();
      if (current && same_object(*current, *known)) {
        co_await again.publish(fresh);
        co_return fresh;
      }
      if (current) co_return std::move(*current);
    }
    // The entry went away while the query was out.
    if (last_attempt) co_return fresh;
    known.reset();
  }
}

}  // namespace oriel::groups

namespace oriel::client {

groups::Groups Client::groups() { return groups::Groups(shared_from_this()); }

boost::asio::awaitable<groups::GroupMetadataGuard> Client::lock_group_metadata(oriel_binary::Jid group) {
  auto self = shared_from_this();
  auto held = co_await signal_store_->group_distribution_lock(group);
  co_return groups::GroupMetadataGuard(std::move(self), std::move(group), std::move(held));
}

}  // namespace oriel::client
