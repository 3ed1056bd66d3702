// DeviceTopology::unchanged_for over a full change log (256 entries, none of them among
// the caller's 64 keys, so every entry is tested) beside 256 lookups of the same keys in
// the same hash set.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "oriel/device_topology/device_topology.hpp"

namespace {

using oriel::device_topology::DeviceTopology;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

std::string log_key(int i) { return "10000000" + std::to_string(100000 + i); }

KeySet memo_keys() {
  KeySet keys;
  for (int i = 0; i < 64; ++i) keys.insert("20000000" + std::to_string(100000 + i));
  return keys;
}

void BM_UnchangedForFullLog(benchmark::State& state) {
  auto topology = DeviceTopology::create();
  for (int i = 0; i < 256; ++i) {
    const std::string k = log_key(i);
    topology->record_change({std::string_view(k)});
  }
  const KeySet keys = memo_keys();
  auto concerns = [&keys](std::string_view k) { return keys.contains(k); };
  for (auto _ : state) benchmark::DoNotOptimize(topology->unchanged_for(0, concerns));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnchangedForFullLog);

void BM_HashSetLookups256(benchmark::State& state) {
  std::vector<std::string> logged;
  for (int i = 0; i < 256; ++i) logged.push_back(log_key(i));
  const KeySet keys = memo_keys();
  for (auto _ : state) {
    bool any = false;
    for (const auto& k : logged) any |= keys.contains(std::string_view(k));
    benchmark::DoNotOptimize(any);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashSetLookups256);

}  // namespace
