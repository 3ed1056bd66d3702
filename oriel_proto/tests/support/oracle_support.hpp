// Random values for the generated test glue (randomize) of the differential tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "oriel_proto/map_entries.hpp"

namespace oriel_oracle {

// A map field's entries as the reference holds them: one per key, sorted by key.
template <class Entry>
void sort_map_entries(std::vector<Entry>& entries) {
  oriel_proto::wire::keep_last_by_key(entries);
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return oriel_proto::wire::map_key_of(x.key) < oriel_proto::wire::map_key_of(y.key);
  });
}

// The pairs of a reference map, sorted by key.
template <class Map>
std::vector<const typename Map::value_type*> sorted_pairs(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  for (const auto& kv : map) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](const auto* x, const auto* y) { return x->first < y->first; });
  return out;
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(engine_) == 0; }
  int count() { return std::uniform_int_distribution<int>(0, 3)(engine_); }
  // Small, large and negative values, so every varint length shows up.
  std::int64_t integer() {
    switch (std::uniform_int_distribution<int>(0, 4)(engine_)) {
      case 0: return 0;
      case 1: return std::uniform_int_distribution<int>(0, 127)(engine_);
      case 2: return std::uniform_int_distribution<std::int64_t>(-1000, 100000)(engine_);
      default: return static_cast<std::int64_t>(engine_());
    }
  }
  double real() { return std::uniform_real_distribution<double>(-1e6, 1e6)(engine_); }
  int pick(std::initializer_list<int> values) {
    auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(engine_);
    return *(values.begin() + i);
  }
  // Valid UTF-8 with one-, two-, three- and four-byte characters.
  std::string text() {
    static const char* pieces[] = {"a", "Z", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ""};
    std::string s;
    for (int n = std::uniform_int_distribution<int>(0, 6)(engine_); n > 0; --n) {
      s += pieces[std::uniform_int_distribution<int>(0, 6)(engine_)];
    }
    return s;
  }
  std::vector<std::uint8_t> bytes() {
    std::vector<std::uint8_t> b(std::uniform_int_distribution<int>(0, 40)(engine_));
    for (auto& x : b) x = static_cast<std::uint8_t>(engine_());
    return b;
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace oriel_oracle
