#pragma once

// The device set of one group send (every participant's devices as resolved) with its
// participant hash, computed on first use for the first own JID asked and kept. Shared by
// the group device memo and the sends it serves; immutable apart from the hash cell,
// which any thread may fill (the first value stored stays).

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "oriel_binary/jid.hpp"

namespace oriel::groups {

class ResolvedGroupDevices {
 public:
  explicit ResolvedGroupDevices(std::vector<oriel_binary::Jid> devices) : devices_(std::move(devices)) {}

  std::span<const oriel_binary::Jid> devices() const noexcept { return devices_; }

  // The hash of build_group_phash_set(devices, own) without caching; none (with the
  // warning "Failed to compute group phash: {}") when it cannot be computed.
  static std::optional<std::string> compute(std::span<const oriel_binary::Jid> devices, const oriel_binary::Jid& own);
  // The kept hash when it was made for `own`; for another own JID it is computed and not
  // kept; an empty cell keeps the first successful result.
  std::optional<std::string> phash(const oriel_binary::Jid& own) const;

 private:
  std::vector<oriel_binary::Jid> devices_;
  mutable std::mutex mu_;
  mutable std::optional<std::pair<oriel_binary::Jid, std::string>> phash_;
};

}  // namespace oriel::groups
