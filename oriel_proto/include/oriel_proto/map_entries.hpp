// The entries of a map field as decoded: a key given again replaces the value it had. The
// decoder appends every entry; keep_last_by_key then drops all but the last of each key,
// in one pass from the back with a hash set (linear in the entries, whatever the keys).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace oriel_proto::wire {

// The key an entry stands for; an absent key is the type's empty value.
inline std::string_view map_key_of(const std::string& k) { return k; }
inline std::string_view map_key_of(const std::optional<std::string>& k) { return k ? std::string_view(*k) : ""; }
template <class K>
K map_key_of(const K& k) {
  return k;
}
template <class K>
K map_key_of(const std::optional<K>& k) {
  return k.value_or(K{});
}

// Keeps the last entry of each key, the kept ones in their order.
template <class Entry>
void keep_last_by_key(std::vector<Entry>& entries) {
  if (entries.size() < 2) return;
  using Key = decltype(map_key_of(entries.front().key));
  std::unordered_set<Key> seen;
  seen.reserve(entries.size());
  std::vector<bool> keep(entries.size());
  std::size_t kept = 0;
  for (std::size_t i = entries.size(); i-- > 0;) {
    keep[i] = seen.insert(map_key_of(entries[i].key)).second;
    kept += keep[i] ? 1 : 0;
  }
  if (kept == entries.size()) return;
  seen.clear();  // its views point into the entries about to move
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
}

}  // namespace oriel_proto::wire
