#include "groups/resolved_group_devices.hpp"

#include "groups/group_devices.hpp"
#include "oriel_core/log.hpp"
#include "oriel_core/messages/message_utils.hpp"

namespace oriel::groups {

std::optional<std::string> ResolvedGroupDevices::compute(std::span<const Jid> devices, const Jid& own) {
  auto set = build_group_phash_set(devices, own);
  auto h = oriel_core::messages::MessageUtils::participant_list_hash(set);
  if (!h) {
    oriel_core::log::logger("oriel::send::resolved_devices")->warn("Failed to compute group phash: {}", h.error().message());
    return std::nullopt;
  }
  return std::move(*h);
}

std::optional<std::string> ResolvedGroupDevices::phash(const Jid& own) const {
  {
    std::lock_guard lock(mu_);
    if (phash_) {
      if (phash_->first == own) return phash_->second;
      return compute(devices_, own);
    }
  }
  auto h = compute(devices_, own);
  if (!h) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!phash_) phash_.emplace(own, *h);
  return h;
}

}  // namespace oriel::groups
