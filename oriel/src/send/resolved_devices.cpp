#include "send/resolved_devices.hpp"

#include <utility>

#include "oriel_core/log.hpp"
#include "oriel_core/messages/message_utils.hpp"

namespace oriel::send {

using oriel_binary::Jid;

namespace {

bool same_device(const Jid& a, const Jid& b) { return a.user_view() == b.user_view() && a.device == b.device; }

}  // namespace

ResolvedDmDevices::ResolvedDmDevices(std::vector<Jid> devices, const Jid& own_pn, const std::optional<Jid>& own_lid)
    : devices_(std::move(devices)) {
  auto is_self = [&](const Jid& d) { return same_device(d, own_pn) || (own_lid && same_device(d, *own_lid)); };
  auto is_own = [&](const Jid& d) {
    return d.user_view() == own_pn.user_view() || (own_lid && d.user_view() == own_lid->user_view());
  };
  std::size_t n = devices_.size();
  std::size_t j = 0;
  for (std::size_t k = 0;; ++k) {
    while (k < n && is_self(devices_[k])) {
      if (k != n - 1) devices_[k] = std::move(devices_[n - 1]);
      --n;
    }
    if (k == n) break;
    if (!is_own(devices_[k])) {
      std::swap(devices_[k], devices_[j]);
      ++j;
    }
  }
  devices_.resize(n);
  split_ = j;
}

std::optional<std::string> ResolvedDmDevices::phash() const {
  {
    std::lock_guard lock(mu_);
    if (phash_) return phash_;
  }
  auto h = oriel_core::messages::MessageUtils::participant_list_hash(devices_);
  if (!h) {
    oriel_core::log::logger("oriel::send::resolved_devices")->warn("Failed to compute DM phash: {}", h.error().message());
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  if (!phash_) phash_ = std::move(*h);
  return phash_;
}

}  // namespace oriel::send
