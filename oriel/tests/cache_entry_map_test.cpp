// The entry map's open addressing: random inserts and removals over a few hundred keys
// (growth, probe chains that wrap, backward shifts) checked against std::unordered_map.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

#include "oriel/portable_cache/entry_map.hpp"

namespace cache_entry_map_test {
namespace {

using oriel::portable_cache::EntryMap;

TEST(CacheEntryMap, RandomInsertAndEraseMatchUnorderedMap) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    EntryMap<std::string, int> map(seed);
    std::unordered_map<std::string, int> ref;
    std::mt19937 gen(static_cast<unsigned>(seed));
    for (int i = 0; i < 40'000; ++i) {
      const std::string key = "k" + std::to_string(gen() % 600);
      auto it = map.find(std::string_view(key));
      ASSERT_EQ(it != map.end(), ref.count(key) == 1) << key;
      if (gen() % 3 == 0) {
        if (it != map.end()) {
          map.erase(it);
          ref.erase(key);
        }
      } else if (it == map.end()) {
        map.emplace_new(key, i);
        ref.emplace(key, i);
      } else {
        ASSERT_EQ(it->second, ref.at(key));
      }
      ASSERT_EQ(map.size(), ref.size());
    }
    std::size_t seen = 0;
    for (const auto& [k, v] : map) {
      ASSERT_EQ(ref.at(k), v);
      ++seen;
    }
    EXPECT_EQ(seen, ref.size());
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(std::string_view("k1")), map.end());
  }
}

}  // namespace
}  // namespace cache_entry_map_test
