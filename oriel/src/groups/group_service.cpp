// Groups on the client: the metadata guard and query, the sender-key holders and the
// memoised send targets, the account's own sender-key state of a group, and the
// participant-hash check on the server's ack of a sent message with its repair.

#include "groups/group_service.hpp"

#include <utility>

#include "oriel/device_registry/device_port.hpp"
#include "groups/group_metadata.hpp"
#include "groups/group_query.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "oriel/service/client_context.hpp"
#include "groups/group_devices.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/message_utils.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "prekeys/own_sender_keys.hpp"
#include "sender_key_device_cache/sender_key_device_port.hpp"
#include "groups/send_log.hpp"

namespace oriel::groups {

namespace asio = boost::asio;
using oriel_binary::Jid;
using send::GroupError;

namespace {

constexpr const char* kTarget = "oriel::features::groups";

auto groups_log() { return oriel_core::log::logger(kTarget); }

// The snapshot into the store (a failure only logged), then the cache.
asio::awaitable<void> publish_entry(GroupService& service, Jid group, GroupInfoPtr info) {
  const std::string key = group.to_string();
  std::string text = info->serialize();
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto put = co_await service.context().persistence_manager()->backend()->put_group_metadata(key, std::move(bytes));
  if (!put) {
    groups_log()->warn("Failed to persist group metadata for {}: {}", oriel_binary::ObservedJid{group}.to_string(),
                       put.error());
  }
  auto cache = co_await service.get_group_cache();
  co_await cache->insert(std::move(group), std::move(info));
}

// The stored snapshot; every failure reads as none.
asio::awaitable<std::optional<GroupInfoPtr>> read_snapshot(GroupService& service, std::string key) {
  auto row = co_await service.context().persistence_manager()->backend()->get_group_metadata(std::move(key));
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

}  // namespace

GroupMetadataGuard::GroupMetadataGuard(std::shared_ptr<const void> alive, GroupService& service, Jid group,
                                       oriel_core::sync::Mutex::Guard held)
    : alive_(std::move(alive)), service_(&service), group_(std::move(group)), held_(std::move(held)) {}

asio::awaitable<std::optional<GroupInfoPtr>> GroupMetadataGuard::current() const {
  auto cache = co_await service_->get_group_cache();
  co_return co_await cache->get(group_);
}

asio::awaitable<void> GroupMetadataGuard::cache(GroupInfoPtr info) const {
  auto cache = co_await service_->get_group_cache();
  co_await cache->insert(group_, std::move(info));
}

asio::awaitable<void> GroupMetadataGuard::publish(GroupInfoPtr info) const {
  co_await publish_entry(*service_, group_, std::move(info));
}

// The cached entry goes first: a send reads the cache without this lock, so between a
// store delete and the cache drop it would still be handed the stale members. The cache
// is only filled again under the lock, so once the store row is gone so is the entry.
asio::awaitable<void> GroupMetadataGuard::invalidate() const {
  auto cache = co_await service_->get_group_cache();
  co_await cache->invalidate(group_);
  auto deleted = co_await service_->context().persistence_manager()->backend()->delete_group_metadata(group_.to_string());
  if (!deleted) {
    groups_log()->warn("Failed to invalidate persisted group metadata for {}: {}",
                       oriel_binary::ObservedJid{group_}.to_string(), deleted.error());
  }
}

asio::awaitable<std::expected<GroupInfoPtr, GroupError>> Groups::query_info(Jid group) const {
  co_return co_await query_info_with_freshness(std::move(group), false);
}

asio::awaitable<std::expected<GroupInfoPtr, GroupError>> Groups::query_info_with_freshness(Jid group,
                                                                                           bool refresh) const {
  auto cache = co_await service_->get_group_cache();
  std::optional<GroupInfoPtr> cached = co_await cache->get(group);
  if (cached && !refresh) co_return std::move(*cached);
  co_return co_await query_info_from_source(std::move(group), std::move(cached));
}

asio::awaitable<std::expected<GroupInfoPtr, GroupError>> Groups::query_info_from_source(
    Jid group, std::optional<GroupInfoPtr> known) const {
  auto alive = alive_;
  GroupService& service = *service_;
  const std::string key = group.to_string();
  for (int attempt = 0;; ++attempt) {
    const bool last_attempt = attempt == kMaxGroupQueryRestarts;
    std::optional<GroupMetadataGuard> held;
    std::optional<GroupInfoPtr> snapshot;
    if (!known) {
      held.emplace(co_await service.lock_group_metadata(group));
      if (auto current = co_await held->current()) {
        known = std::move(*current);
        held.reset();
      } else {
        snapshot = co_await read_snapshot(service, key);
      }
    }
    std::optional<std::string> phash = phash_of(known ? *known : snapshot ? *snapshot : nullptr);
    auto query = GroupQueryIq::with_phash(group, std::move(phash));
    auto answer = co_await client::execute(service.context(), std::move(query));
    if (!answer) co_return std::unexpected(GroupError::iq(std::move(answer).error()));

    if (!*answer) {
      // Not modified: what we hold is current.
      if (held) {
        if (!snapshot) co_return std::unexpected(nothing_cached());
        co_await held->cache(*snapshot);
        co_return std::move(*snapshot);
      }
      {
        auto again = co_await service.lock_group_metadata(group);
        if (auto current = co_await again.current()) co_return std::move(*current);
      }
      if (last_attempt) co_return std::unexpected(nothing_cached());
      known.reset();
      continue;
    }

    auto fresh = std::make_shared<const cache_store::GroupInfo>(group_info_from_response(**answer));
    co_await service.learn_group_pairs(*fresh);
    if (held) {
      co_await held->publish(fresh);
      co_return fresh;
    }
    {
      auto again = co_await service.lock_group_metadata(group);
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

// ---- The service ----

GroupService::GroupService(client::ClientContext& ctx, const cache_config::CacheConfig& config, Needs needs)
    : ctx_(ctx),
      config_(config),
      peers_(needs),
      signal_(needs.signal),
      devices_(needs.devices),
      lids_(needs.lids),
      sender_key_port_(needs.sender_key_devices),
      sender_key_devices_(config.sender_key_devices),
      device_memo_enabled_(cache_config::device_memos_enabled(config)) {}

// ---- The ports ----

asio::awaitable<GroupSendPort::Result> GroupService::send_group_branch(GroupSend s) {
  co_return co_await send_group_branch_inner(std::move(s.to), std::move(s.message), std::move(s.edit),
                                             std::move(s.extra_nodes), std::move(s.message_id), s.refresh_group_info,
                                             s.refresh_devices, s.skip_recent_cache);
}

asio::awaitable<GroupInfoPort::Result> GroupService::query_group_info(oriel_binary::Jid group, bool refresh) {
  auto alive = ctx_.keep_alive();
  auto query = groups().query_info_with_freshness(std::move(group), refresh);
  auto info = co_await std::move(query);
  if (!info) co_return std::unexpected(oriel_core::Error(info.error().message()));
  co_return *info;
}

asio::awaitable<void> GroupService::invalidate_group(std::string group) {
  co_await sender_key_devices_.invalidate(std::move(group));
}

asio::awaitable<void> GroupService::invalidate_device(std::string user, std::uint16_t device) {
  co_await sender_key_devices_.invalidate_entries_for_device(std::move(user), device);
}

Groups GroupService::groups() { return Groups(ctx_.keep_alive(), *this); }

asio::awaitable<GroupMetadataGuard> GroupService::lock_group_metadata(Jid group) {
  auto alive = ctx_.keep_alive();
  auto held = co_await signal_->group_distribution_lock(group);
  co_return GroupMetadataGuard(std::move(alive), *this, std::move(group), std::move(held));
}

asio::awaitable<std::shared_ptr<cache_config::GroupCache>> GroupService::get_group_cache() {
  auto alive = ctx_.keep_alive();
  co_return co_await group_cache_.get(config_);
}

// The answer's LID / phone-number pairs learned as one batch (source other) under the
// mutation lock, the store writes left to the background.
asio::awaitable<void> GroupService::learn_group_pairs(const cache_store::GroupInfo& info) {
  auto alive = ctx_.keep_alive();
  auto pairs = lid_pn_pairs_to_learn(info);
  if (pairs.empty()) co_return;
  std::vector<lid_pn_cache::LidPnPair> batch;
  batch.reserve(pairs.size());
  for (auto& [lid, pn] : pairs) batch.push_back(lid_pn_cache::LidPnPair{std::move(lid), std::move(pn)});
  lid_pn_cache::LidPnBatchRecord record;
  {
    auto guard = co_await lids_->cache()->lock_mutation();
    record =
        co_await lids_->record_batch_in_memory_guarded(std::move(batch), lid_pn_cache::LearningSource::Other, guard);
  }
  lids_->finish_batch_learning(std::move(record));
}

// ---- Sender-key holders ----

namespace {

sender_key_device_cache::OwnUsers own_users_of(const client::ClientContext& ctx) {
  sender_key_device_cache::OwnUsers own;
  if (auto pn = ctx.pn()) own.pn = std::string(pn->user_view());
  if (auto lid = ctx.lid()) own.lid = std::string(lid->user_view());
  return own;
}

std::span<const Jid> jids_of(const groups::ResolvedGroupDevices& d) { return d.devices(); }

}  // namespace

asio::awaitable<sender_key_device_cache::DeviceMapPtr> GroupService::skdm_device_map(std::string group) {
  auto alive = ctx_.keep_alive();
  co_return co_await sender_key_device_cache::skdm_device_map(sender_key_devices_, ctx_.persistence_manager()->backend(),
                                                              std::move(group));
}

std::vector<Jid> GroupService::filter_skdm_targets(std::string_view group, std::span<const Jid> devices,
                                             const sender_key_device_cache::SenderKeyDeviceMap& map,
                                             const Jid& sender) const {
  return groups::filter_skdm_targets(group, devices, map, sender);
}

asio::awaitable<std::expected<GroupService::GroupDevicesPtr, oriel_core::Error>> GroupService::resolve_group_devices_memoized(
    Jid group, GroupInfoPtr info, Jid sender) {
  auto alive = ctx_.keep_alive();
  auto topology = devices_->topology();
  const std::uint64_t generation = topology->current();
  groups::UnchangedFor unchanged = [topology](std::uint64_t since, const groups::UserKeySet& keys) {
    return topology->unchanged_for(since, [&keys](std::string_view key) { return keys.contains(std::string(key)); });
  };
  std::function<asio::awaitable<std::expected<GroupDevicesPtr, oriel_core::Error>>()> resolve =
      [alive, this, info]() -> asio::awaitable<std::expected<GroupDevicesPtr, oriel_core::Error>> {
    auto devices = co_await devices_->resolve_group_devices_uncached(info, false);
    if (!devices) co_return std::unexpected(std::move(devices).error());
    co_return std::make_shared<const groups::ResolvedGroupDevices>(std::move(*devices));
  };
  co_return co_await groups::resolve_group_devices_memoized<groups::ResolvedGroupDevices, oriel_core::Error>(
      group_devices_memo_, std::move(group), std::move(info), std::move(sender), generation, std::move(unchanged),
      std::move(resolve), jids_of);
}

asio::awaitable<std::optional<GroupService::SkdmTargets>> GroupService::resolve_skdm_targets_memoized(Jid group,
                                                                                        std::string group_text,
                                                                                        GroupInfoPtr info, Jid sender) {
  auto alive = ctx_.keep_alive();
  auto map = co_await skdm_device_map(group_text);
  std::expected<GroupDevicesPtr, oriel_core::Error> devices = std::unexpected(oriel_core::Error("unresolved"));
  if (device_memo_enabled_) {
    devices = co_await resolve_group_devices_memoized(group, info, sender);
  } else {
    auto plain = co_await devices_->resolve_group_devices_uncached(info, false);
    if (plain) {
      devices = std::make_shared<const groups::ResolvedGroupDevices>(std::move(*plain));
    } else {
      devices = std::unexpected(std::move(plain).error());
    }
  }
  std::optional<groups::SkdmTargetsMemoCache<groups::ResolvedGroupDevices>> memo;
  if (device_memo_enabled_) memo = skdm_targets_memo_;
  co_return co_await groups::resolve_skdm_targets_memoized<groups::ResolvedGroupDevices, oriel_core::Error>(
      std::move(memo), std::move(group), std::move(group_text), std::move(map), std::move(devices), std::move(sender),
      ctx_.pn(), ctx_.lid(), jids_of);
}

asio::awaitable<std::expected<void, oriel_core::Error>> GroupService::set_sender_key_status_for_devices(
    std::string group, std::vector<Jid> devices, bool has_key, bool skip_own_devices) {
  auto alive = ctx_.keep_alive();
  std::optional<sender_key_device_cache::OwnUsers> own;
  if (skip_own_devices) own = own_users_of(ctx_);
  co_return co_await sender_key_device_cache::set_sender_key_status_for_devices(
      ctx_.persistence_manager()->backend(), sender_key_devices_, std::move(group), std::move(devices), has_key, std::move(own));
}

asio::awaitable<void> GroupService::update_sender_key_devices(std::string group, std::vector<Jid> devices) {
  auto alive = ctx_.keep_alive();
  co_await sender_key_device_cache::update_sender_key_devices(ctx_.persistence_manager()->backend(), sender_key_devices_,
                                                              std::move(group), std::move(devices), own_users_of(ctx_));
}

// ---- The account's own sender key ----

namespace {

std::shared_ptr<const prekeys::OwnSenderKeyContext> own_sender_keys(client::ClientContext& ctx,
                                                                    signal_store::SignalStorePort& signal,
                                                                    std::shared_ptr<sender_key_device_cache::SenderKeyDevicePort> port) {
  auto own = std::make_shared<prekeys::OwnSenderKeyContext>();
  own->persistence = ctx.persistence_manager();
  own->invalidate_device_cache = [port](std::string group) { return port->invalidate_group(std::move(group)); };
  own->delete_sender_key = [store = signal.cache()](std::string name) { return store->delete_sender_key(std::move(name)); };
  return own;
}

}  // namespace

asio::awaitable<std::expected<void, oriel_core::Error>> GroupService::reset_sender_key_device_tracking(std::string group) {
  auto alive = ctx_.keep_alive();
  co_return co_await prekeys::reset_sender_key_device_tracking(
      own_sender_keys(ctx_, *signal_, sender_key_port_.shared()), std::move(group));
}

asio::awaitable<void> GroupService::rotate_own_sender_key_state(std::string group) {
  auto alive = ctx_.keep_alive();
  co_await prekeys::rotate_own_sender_key_state(own_sender_keys(ctx_, *signal_, sender_key_port_.shared()),
                                                std::move(group));
}

// ---- The participant-hash check ----

namespace {

// Holds the client (and so the service) through `alive`.
asio::awaitable<void> run_mismatch([[maybe_unused]] std::shared_ptr<const void> alive, GroupService& service, Jid destination,
                                   std::string ours, std::string server, bool is_group) {
  co_await service.handle_phash_mismatch(std::move(destination), std::move(ours), std::move(server), is_group);
}

}  // namespace

void GroupService::check_phash_against_ack(const oriel_binary::NodeRef& ack, request::PhashWaiter waiter) {
  auto server = groups::phash_mismatch(ack, waiter.expected_phash);
  if (!server) return;
  const bool is_group = waiter.group.server == oriel_binary::Server::Group;
  auto task = run_mismatch(ctx_.keep_alive(), *this, std::move(waiter.group), std::move(waiter.expected_phash), std::move(*server),
                           is_group);
  ctx_.runtime()->spawn_detached(std::move(task));
}

asio::awaitable<void> GroupService::handle_phash_mismatch(Jid destination, std::string ours, std::string server,
                                                    bool is_group) {
  auto alive = ctx_.keep_alive();
  send_log()->warn("Phash mismatch for {}: ours={}, server={}. Invalidating caches.",
              oriel_binary::ObservedJid{destination}.to_string(), ours, server);
  const bool group_server = destination.server == oriel_binary::Server::Group;
  const bool status = destination.is_status_broadcast();
  if (!group_server && !status) {
    co_await devices_->invalidate_user(std::string(destination.user_view()));
    if (auto own = ctx_.pn()) co_await devices_->invalidate_user(std::string(own->user_view()));
  }
  const std::string text = destination.to_string();
  if (group_server || status) {
    bool fallback = false;
    {
      auto held = co_await signal_->group_distribution_lock(destination);
      auto reset = co_await reset_sender_key_device_tracking(text);
      if (!reset) {
        send_log()->warn(
            "phash mismatch: clear_sender_key_devices failed: {} — deleting own sender key as fallback to force "
            "redistribution",
            reset.error());
        const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
        for (const auto* own : {&snapshot->device.lid, &snapshot->device.pn}) {
          if (!*own) continue;
          const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(**own);
          const auto name = oriel_signal::protocol::SenderKeyName::from_parts(text, address.as_str());
          co_await signal_->cache()->delete_sender_key(name.as_str());
        }
        fallback = true;
      }
    }
    if (fallback) co_await signal_->flush_signal_cache_batch_safe_logged("phash-mismatch-fallback");
  } else {
    co_await sender_key_devices_.invalidate(text);
  }
  if (is_group) {
    auto guard = co_await lock_group_metadata(destination);
    co_await guard.invalidate();
  }
}

}  // namespace oriel::groups
