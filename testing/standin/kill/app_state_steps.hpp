#pragma once
// The two app-state steps of the app-state kill test, built the same in the test and in its
// child: `first` lands before the kill, `second` (a patch, or with `snapshot` a snapshot) is
// the step the child dies inside.

#include <cstdint>
#include <vector>

#include "oriel/store/records.hpp"

namespace oriel_standin::kill::app_state {

using Bytes = std::vector<std::uint8_t>;

inline Bytes index_mac(std::uint8_t i) { return Bytes(32, i); }

inline oriel::store::AppStateStep step(std::uint64_t version, std::vector<std::uint8_t> added,
                                       std::vector<std::uint8_t> removed, bool snapshot) {
  oriel::store::AppStateStep s;
  s.clear_all = snapshot;
  for (auto r : removed) s.removed_index_macs.push_back(index_mac(r));
  for (auto a : added) s.added_macs.push_back({index_mac(a), Bytes{a, a}});
  s.macs_version = version;
  s.state = oriel::store::HashState{};
  s.state->version = version;
  s.state->hash.fill(static_cast<std::uint8_t>(version));
  for (std::uint32_t at = 0; at < added.size(); ++at)
    s.records.push_back({version, at, 0, snapshot, Bytes{static_cast<std::uint8_t>(version), added[at]}});
  return s;
}

inline oriel::store::AppStateStep first() { return step(1, {1, 2}, {}, false); }
inline oriel::store::AppStateStep second(bool snapshot) {
  return snapshot ? step(2, {3}, {}, true) : step(2, {3}, {1}, false);
}

}  // namespace oriel_standin::kill::app_state
