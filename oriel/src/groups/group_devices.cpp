#include "groups/group_devices.hpp"

#include <algorithm>

#include "address/signal_address.hpp"
#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::groups {

using oriel_binary::Server;

bool is_hosted_device(const Jid& jid) noexcept {
  return jid.device == 99 || jid.server == Server::Hosted || jid.server == Server::HostedLid;
}

std::vector<Jid> build_group_phash_set(std::span<const Jid> devices, const Jid& own_device) {
  std::vector<Jid> out;
  out.reserve(devices.size() + 1);
  bool has_own = false;
  for (const Jid& d : devices) {
    if (is_hosted_device(d)) continue;
    if (same_user_device(d, own_device)) has_own = true;
    out.push_back(d);
  }
  if (!has_own) out.push_back(own_device);
  address::sort_dedup_by_device(out);
  return out;
}

void retain_skdm_distribution_targets(std::vector<Jid>& devices, const Jid& sender) {
  std::erase_if(devices, [&](const Jid& d) { return same_user_device(d, sender) || is_hosted_device(d); });
}

namespace {

const std::string kGroupSendTarget = "oriel::send::group";

}  // namespace

std::vector<Jid> distribution_query_users(const GroupInfo& info, const Jid& sender) {
  auto log = oriel_core::log::logger(kGroupSendTarget);
  std::vector<Jid> users;
  users.reserve(info.participants.size() + 1);
  for (const Jid& p : info.participants) {
    Jid user = p.to_non_ad();
    if (user.server == Server::Lid) {
      if (auto pn = info.phone_jid_for_lid_user(user.user_view())) {
        log->debug("Using phone number {} for LID {} device query", oriel_binary::ObservedJid{*pn}.to_string(),
                   oriel_binary::ObservedJid{user}.to_string());
        user = pn->to_non_ad();
      }
    }
    users.push_back(std::move(user));
  }
  Jid own = sender.to_non_ad();
  if (own.server == Server::Lid) {
    if (auto pn = info.phone_jid_for_lid_user(own.user_view())) own = pn->to_non_ad();
  }
  const bool present =
      std::any_of(users.begin(), users.end(), [&](const Jid& u) { return u.user_view() == own.user_view(); });
  if (!present) users.push_back(std::move(own));
  address::sort_dedup_by_user(users);
  log->debug("Resolving devices for {} participants", users.size());
  return users;
}

std::vector<Jid> distribution_targets_from_devices(std::vector<Jid> devices, const GroupInfo& info, const Jid& sender,
                                                   const Jid& group) {
  auto log = oriel_core::log::logger(kGroupSendTarget);
  const std::string group_text = oriel_binary::ObservedJid{group}.to_string();
  if (info.addressing_mode == cache_store::AddressingMode::Lid) {
    for (Jid& d : devices) d = info.phone_device_jid_into_lid(d);
    log->debug("Converted {} devices to LID addressing for group {}", devices.size(), group_text);
  }
  address::sort_dedup_by_device(devices);
  const std::size_t before = devices.size();
  retain_skdm_distribution_targets(devices, sender);
  log->debug("Filtered SKDM devices from {} to {} (excluded sender {}:{} and hosted devices)", before, devices.size(),
             oriel_binary::ObservedJid{sender.to_non_ad()}.to_string(), sender.device);
  log->debug("SKDM distribution list for {} resolved to {} devices", group_text, devices.size());
  return devices;
}

std::vector<std::string> collect_stale_device_users(const std::vector<Jid>* devices,
                                                    std::span<const Jid> distributed, const GroupInfo& info) {
  if (!devices) return {};
  std::unordered_set<Jid> done(distributed.begin(), distributed.end());
  std::unordered_set<std::string> users;
  const bool lid_group = info.addressing_mode == cache_store::AddressingMode::Lid;
  for (const Jid& d : *devices) {
    if (done.contains(d)) continue;
    users.emplace(d.user_view());
    if (lid_group && d.server == Server::Lid) {
      if (auto pn = info.phone_jid_for_lid_user(d.user_view())) users.emplace(pn->user_view());
    }
  }
  return {users.begin(), users.end()};
}

std::vector<std::string> stale_users_for(bool stale, std::span<const Jid> skipped, const std::vector<Jid>* targets,
                                         std::span<const Jid> distributed, const GroupInfo& info) {
  if (!stale) return {};
  if (!skipped.empty()) {
    const std::vector<Jid> all(skipped.begin(), skipped.end());
    return collect_stale_device_users(&all, {}, info);
  }
  return collect_stale_device_users(targets, distributed, info);
}

bool skdm_needs_only_own_devices(std::span<const Jid> targets, const std::optional<Jid>& own_pn,
                                 const std::optional<Jid>& own_lid) {
  if (targets.empty() || (!own_pn && !own_lid)) return false;
  return std::all_of(targets.begin(), targets.end(), [&](const Jid& t) {
    return (own_pn && t.user_view() == own_pn->user_view()) || (own_lid && t.user_view() == own_lid->user_view());
  });
}

std::vector<Jid> filter_skdm_targets(std::string_view group, std::span<const Jid> devices,
                                     const SenderKeyDeviceMap& map, const Jid& sender) {
  std::vector<Jid> out;
  for (const Jid& d : devices) {
    if (is_hosted_device(d) || same_user_device(d, sender)) continue;
    if (map.device_and_primary_warm(d.user_view(), d.device)) continue;
    out.push_back(d);
  }
  oriel_core::log::logger("oriel::send")
      ->debug("Resolved {} devices ({} need SKDM) for {}", devices.size(), out.size(), group);
  return out;
}

std::optional<std::string> phash_mismatch(const oriel_binary::NodeRef& ack, std::string_view ours) {
  const oriel_binary::ValueRef* v = ack.get_attr("phash");
  if (!v) return std::nullopt;
  std::string scratch;
  std::string_view theirs = v->as_str(scratch);
  if (theirs == ours) return std::nullopt;
  return std::string(theirs);
}

SenderKeyCheck check_sender_key(oriel_signal::protocol::SenderKeyRecord* record) {
  if (!record) return {};
  SenderKeyCheck check{.has_key = true};
  auto state = record->sender_key_state_mut();
  if (!state) return check;
  const auto& chain = (*state)->sender_chain_key();
  check.rotation_due = chain && chain->iteration >= kSenderKeyRotationIteration;
  return check;
}

std::shared_ptr<const UserKeySet> group_devices_memo_keys(const GroupInfo& info, const Jid& sender,
                                                          std::span<const Jid> devices) {
  auto keys = std::make_shared<UserKeySet>();
  keys->reserve(info.participants.size() * 2 + devices.size() + 1);
  for (const Jid& p : info.participants) {
    keys->emplace(p.user_view());
    if (p.server == Server::Lid) {
      if (auto pn = info.phone_jid_for_lid_user(p.user_view())) {
        keys->emplace(pn->user_view());
        continue;
      }
    }
    if (auto lid = info.lid_user_for_phone_user(p.user_view())) keys->emplace(*lid);
  }
  keys->emplace(sender.user_view());
  for (const Jid& d : devices) keys->emplace(d.user_view());
  return keys;
}

}  // namespace oriel::groups
