// The group branch of an end-to-end send: the group's devices, their sessions and sender
// key, the stanza.

#include <utility>
#include "oriel/service/client_context.hpp"

#include "groups/group_service.hpp"
#include "oriel/send/send_context.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "oriel/signal_store/signal_store_port.hpp"
#include "oriel/store/persistence_manager.hpp"
#include "prekeys/session_port.hpp"
#include "groups/group_devices.hpp"
#include "groups/prepare_group_stanza.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/codec.hpp"
#include "oriel_signal/core/address.hpp"
#include "oriel_signal/protocol/error.hpp"
#include "oriel_signal/protocol/sender_keys.hpp"
#include "groups/send_log.hpp"

namespace oriel::groups {

namespace asio = boost::asio;
using oriel_binary::ObservedJid;

namespace {

template <class E>
oriel_core::Error carried(E e) {
  std::string text = e.message();
  return oriel_core::Error(std::move(text), std::move(e));
}

// The stored record's state: the record exists, and its chain is due for rotation.
asio::awaitable<std::expected<SenderKeyCheck, oriel_core::Error>> check_key(client::ClientContext& ctx,
                                                                            signal_store::SignalStorePort& signal,
                                                                           std::string name) {
  auto record = co_await signal.cache()->get_sender_key(std::move(name), ctx.persistence_manager()->backend());
  if (!record) co_return std::unexpected(oriel_core::Error(record.error()->message(), record.error()));
  co_return check_sender_key(record->get());
}

bool is_no_sender_key_state(const oriel_core::Error& e) {
  const auto* s = oriel_core::find_cause<oriel_signal::SignalProtocolError>(e);
  return s && s->kind() == oriel_signal::SignalProtocolError::Kind::NoSenderKeyState;
}

std::optional<std::string> stanza_phash(const oriel_binary::Node& node) {
  const auto* v = node.attrs.get("phash");
  if (!v) return std::nullopt;
  return oriel_binary::node_value_to_string(*v);
}

}  // namespace

std::shared_ptr<const cache_store::GroupInfo> ensure_self_in_group(std::shared_ptr<const cache_store::GroupInfo> info,
                                                                   const Jid& sender) {
  for (const Jid& p : info->participants) {
    if (p.user_view() == sender.user_view()) return info;
  }
  auto copy = std::make_shared<cache_store::GroupInfo>(*info);
  copy->participants.push_back(sender.to_non_ad());
  return copy;
}

asio::awaitable<std::expected<send::SendBranchResult, oriel_core::Error>> GroupService::send_group_branch_inner(
    Jid to, std::shared_ptr<const oriel_proto::Message> message, std::optional<oriel_core::types::EditAttribute> edit,
    std::vector<Node> extra_nodes, std::string message_id, bool refresh_group_info, bool refresh_devices,
    bool skip_recent_cache) {
  auto alive = ctx_.keep_alive();
  // 1. Metadata, before any distribution lock (both are the group's mutex).
  auto metadata = co_await groups().query_info_with_freshness(to, refresh_group_info);
  if (!metadata) co_return std::unexpected(carried(std::move(metadata).error()));
  std::shared_ptr<const cache_store::GroupInfo> info = std::move(*metadata);

  // 2. Both identities, for every group.
  const auto snapshot = ctx_.persistence_manager()->get_device_snapshot();
  if (!snapshot->device.pn) co_return std::unexpected(carried(request::ClientError::not_logged_in()));
  if (!snapshot->device.lid) co_return std::unexpected(oriel_core::Error("LID not set, cannot send to group"));
  const Jid own_pn = *snapshot->device.pn;
  const Jid own_lid = *snapshot->device.lid;

  // 3, 4. One encoding, shared with the retry record.
  std::shared_ptr<const std::vector<std::uint8_t>> encoded;
  if (!message->message_context_info) {
    encoded = std::make_shared<const std::vector<std::uint8_t>>(oriel_core::codec::message_to_vec(*message));
  }
  if (!skip_recent_cache) {
    std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> bytes;
    if (encoded) bytes = encoded;
    co_await peers_.sessions->add_recent_message(to, message_id, *message, std::move(bytes));
  }

  // 5. Names.
  const std::string group_text = to.to_string();
  const bool lid_group = info->addressing_mode == cache_store::AddressingMode::Lid;
  const Jid sender = lid_group ? own_lid : own_pn;

  // 6. Devices without the memo when asked.
  std::optional<std::vector<Jid>> device_list;
  if (refresh_devices) {
    auto devices = co_await devices_->resolve_group_devices_uncached(info, false);
    if (!devices) co_return std::unexpected(std::move(devices).error());
    device_list = std::move(*devices);
  }

  // 7. The account is always a member of what it sends to.
  auto send_info = ensure_self_in_group(info, sender);

  // 8. The account's sender key of this group.
  const auto address = oriel_binary::to_protocol_address<oriel_signal::ProtocolAddress>(sender);
  const std::string key_name = oriel_signal::protocol::SenderKeyName::from_parts(group_text, address.as_str()).as_str();

  // 9. First check without the lock.
  auto first = co_await check_key(ctx_, signal_, key_name);
  if (!first) co_return std::unexpected(std::move(first).error());
  bool force_distribution = !first->has_key || first->rotation_due;
  std::optional<oriel_core::sync::Mutex::Guard> held;

  // 10, 11. Locked re-check; reset and rotation decided only under the lock.
  if (force_distribution) {
    held.emplace(co_await signal_.group_distribution_lock(to));
    auto again = co_await check_key(ctx_, signal_, key_name);
    if (!again) co_return std::unexpected(std::move(again).error());
    force_distribution = !again->has_key || again->rotation_due;
    if (force_distribution) {
      auto reset = co_await reset_sender_key_device_tracking(group_text);
      if (!reset) co_return std::unexpected(std::move(reset).error());
      if (again->rotation_due) {
        send_log()->info("Periodic sender-key rotation for {} (chain iteration >= {})", ObservedJid{to}.to_string(),
                         kSenderKeyRotationIteration);
        co_await signal_.cache()->delete_sender_key(key_name);
      }
    }
  }
  // 12. Nothing forced: nothing to hold.
  if (!force_distribution) held.reset();

  // 13. Store adapters of this send.
  auto sessions = signal_.stores().session_store.clone_box();
  auto identities = signal_.stores().identity_store.clone_box();
  send::SendStores stores{*sessions, *identities};
  // The client owns the adapter as a mutable object and hands it out read-only; its
  // operations only forward to the shared Signal store cache.
  auto& sender_keys = const_cast<signal_store::SenderKeyAdapter&>(signal_.stores().sender_key_store);

  // 14. Targets.
  std::optional<std::vector<Jid>> targets;
  std::shared_ptr<const ResolvedGroupDevices> resolved;
  if (force_distribution) {
    if (device_list) {
      retain_skdm_distribution_targets(*device_list, sender);
      targets = std::move(*device_list);
    }
  } else {
    if (!device_list) {
      if (auto chosen = co_await resolve_skdm_targets_memoized(to, group_text, info, sender)) {
        resolved = std::move(chosen->devices);
        targets = std::move(chosen->targets);
      }
    } else {
      auto map = co_await skdm_device_map(group_text);
      targets = filter_skdm_targets(group_text, *device_list, *map, sender);
      resolved = std::make_shared<const ResolvedGroupDevices>(std::move(*device_list));
    }
    if (targets && !targets->empty() && !skdm_needs_only_own_devices(*targets, own_pn, own_lid)) {
      held.emplace(co_await signal_.group_distribution_lock(to));
      co_await sender_key_device_cache().invalidate(group_text);
      if (auto again = co_await resolve_skdm_targets_memoized(to, group_text, info, sender)) {
        resolved = std::move(again->devices);
        targets = std::move(again->targets);
        if (targets->empty() || skdm_needs_only_own_devices(*targets, own_pn, own_lid)) held.reset();
      }
    }
  }

  // 15. Preparation.
  auto prepare = [&](std::optional<std::vector<Jid>> list, std::shared_ptr<const ResolvedGroupDevices> devices,
                     bool resolve_all) {
    return prepare_group_stanza(GroupStanzaInput{std::move(list),
                                                 send_info,
                                                 own_pn,
                                                 own_lid,
                                                 to,
                                                 message,
                                                 message_id,
                                                 extra_nodes,
                                                 snapshot->device.account,
                                                 std::move(devices),
                                                 edit,
                                                 encoded,
                                                 resolve_all,
                                                 false,
                                                 ctx_.runtime(),
                                                 peers_.send_context.shared(),
                                                 stores,
                                                 sender_keys});
  };
  auto first_try = prepare(targets, resolved, force_distribution);
  auto prepared = co_await std::move(first_try);

  // 17. No sender key after all: one more try under the lock, distributing afresh.
  if (!prepared && is_no_sender_key_state(prepared.error())) {
    send_log()->warn("No sender key for group {}, forcing distribution.", ObservedJid{to}.to_string());
    if (!held) held.emplace(co_await signal_.group_distribution_lock(to));
    auto now = co_await check_key(ctx_, signal_, key_name);
    if (!now) co_return std::unexpected(std::move(now).error());
    std::optional<groups::GroupService::SkdmTargets> chosen;
    if (now->has_key) {
      co_await sender_key_device_cache().invalidate(group_text);
      chosen = co_await resolve_skdm_targets_memoized(to, group_text, info, sender);
    }
    if (chosen) {
      auto retry = prepare(std::move(chosen->targets), std::move(chosen->devices), false);
      prepared = co_await std::move(retry);
    } else {
      auto reset = co_await reset_sender_key_device_tracking(group_text);
      if (!reset) co_return std::unexpected(std::move(reset).error());
      auto retry = prepare(std::nullopt, nullptr, true);
      prepared = co_await std::move(retry);
    }
  }
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  // 16. The stanza with the lock, and the recording of the key's new holders.
  send::SendBranchResult result;
  result.phash = stanza_phash(prepared->node);
  result.stanza = std::move(prepared->node);
  result.secret_sender = prepared->sender_jid;
  result.message_secret = prepared->message_secret;
  result.held_guard = std::move(held);
  if (!prepared->distributed_devices.empty()) {
    result.skdm_update = [alive, this, group_text, devices = std::move(prepared->distributed_devices)]() {
      return update_sender_key_devices(group_text, devices);
    };
  }
  co_return result;
}

}  // namespace oriel::groups
