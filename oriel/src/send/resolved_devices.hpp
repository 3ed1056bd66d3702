#pragma once

// The device set of a direct message (recipient devices first, then the account's other
// devices, the sending device in neither) with its participant hash computed once, and the
// memo entry under which a set is kept against the device topology.
//
// A set is immutable after construction apart from the hash cell, which any thread may
// fill (the first value stored stays). Shared between a send and the memo by shared_ptr.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "oriel_binary/jid.hpp"

namespace oriel::send {

class ResolvedDmDevices {
 public:
  // Drops the sending device (own_pn or own_lid, user and device), moves recipient devices
  // to the front in the order met; the account's other devices stay behind them.
  ResolvedDmDevices(std::vector<oriel_binary::Jid> devices, const oriel_binary::Jid& own_pn,
                    const std::optional<oriel_binary::Jid>& own_lid);

  std::span<const oriel_binary::Jid> devices() const noexcept { return devices_; }
  std::span<const oriel_binary::Jid> recipient_devices() const noexcept { return {devices_.data(), split_}; }
  std::span<const oriel_binary::Jid> own_other_devices() const noexcept {
    return {devices_.data() + split_, devices_.size() - split_};
  }
  std::size_t split() const noexcept { return split_; }

  // The participant hash of all devices; none (with a warning) when it cannot be computed,
  // and then a later call tries again.
  std::optional<std::string> phash() const;

 private:
  std::vector<oriel_binary::Jid> devices_;
  std::size_t split_ = 0;
  mutable std::mutex mu_;
  mutable std::optional<std::string> phash_;
};

inline constexpr std::size_t kDmDevicesMemoCapacity = 512;

// One memoised direct-message device set: valid while the topology generation (or the
// users in `user_keys`) did not change and the account's own JIDs are the same.
struct DmDevicesMemo {
  std::shared_ptr<const ResolvedDmDevices> devices;
  std::uint64_t generation = 0;
  std::shared_ptr<const std::unordered_set<std::string>> user_keys;
  oriel_binary::Jid own_pn;
  std::optional<oriel_binary::Jid> own_lid;

  // Whether the entry was made for these own JIDs (both LIDs absent counts as equal).
  bool made_for(const oriel_binary::Jid& pn, const std::optional<oriel_binary::Jid>& lid) const noexcept {
    return own_pn == pn && own_lid == lid;
  }
  // The same set, keys and own JIDs under a newer generation.
  DmDevicesMemo renewed(std::uint64_t new_generation) const {
    DmDevicesMemo m = *this;
    m.generation = new_generation;
    return m;
  }
};

}  // namespace oriel::send
