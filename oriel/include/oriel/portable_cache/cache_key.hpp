#pragma once

// How cache keys hash, compare, copy and are looked up. Every map of a cache hashes with a
// seed of its own, drawn at random when the map is made, so two caches (or two runs) hash
// the same key differently.
//
// Key kinds: owned text (std::string, looked up by std::string_view), shared immutable
// text (SharedString, looked up by std::string_view), and any other type with std::hash
// and == (Jid, message-id keys, numbers), looked up by a reference to its own type.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace oriel::portable_cache {

// Shared immutable text: copies are one more reference to the same bytes.
using SharedString = std::shared_ptr<const std::string>;

inline SharedString make_shared_string(std::string_view s) { return std::make_shared<const std::string>(s); }

// A fresh random 64-bit seed (thread-safe; cheap after the first call on a thread).
std::uint64_t random_seed();

namespace detail {

inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr std::uint64_t kK0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kK1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kK2 = 0x8ebc6af09c88c6e3ull;

// A seeded multiply-mix hash of a byte string.
inline std::uint64_t hash_bytes(std::string_view s, std::uint64_t seed) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::uint64_t h = seed ^ mum(n ^ kK0, kK1);
  while (n >= 16) {
    h = mum(load64(p) ^ kK1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mum(load64(p) ^ kK2, h ^ kK0);
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return mum(h ^ kK1, tail ^ kK2 ^ n);
}

inline std::uint64_t hash_u64(std::uint64_t v, std::uint64_t seed) { return mum(v ^ seed ^ kK0, kK1 ^ seed); }

}  // namespace detail

// Traits of a key type. The general form serves any type with std::hash and ==; the
// unseeded std::hash value is mixed with the map's seed.
template <class K>
struct CacheKeyTraits {
  using Lookup = const K&;
  static const K& view(const K& k) { return k; }
  static std::uint64_t hash(const K& k, std::uint64_t seed) { return detail::hash_u64(std::hash<K>{}(k), seed); }
  static bool equal(const K& a, const K& b) { return a == b; }
  static K to_owned(const K& k) { return k; }
};

template <>
struct CacheKeyTraits<std::string> {
  using Lookup = std::string_view;
  static std::string_view view(std::string_view k) { return k; }
  static std::uint64_t hash(std::string_view k, std::uint64_t seed) { return detail::hash_bytes(k, seed); }
  static bool equal(std::string_view a, std::string_view b) { return a == b; }
  static std::string to_owned(std::string_view k) { return std::string(k); }
};

template <>
struct CacheKeyTraits<SharedString> {
  using Lookup = std::string_view;
  static std::string_view view(const SharedString& k) { return *k; }
  static std::string_view view(std::string_view k) { return k; }
  static std::uint64_t hash(std::string_view k, std::uint64_t seed) { return detail::hash_bytes(k, seed); }
  static bool equal(std::string_view a, std::string_view b) { return a == b; }
  static SharedString to_owned(std::string_view k) { return make_shared_string(k); }
};

template <>
struct CacheKeyTraits<std::uint32_t> {
  using Lookup = std::uint32_t;
  static std::uint32_t view(std::uint32_t k) { return k; }
  static std::uint64_t hash(std::uint32_t k, std::uint64_t seed) { return detail::hash_u64(k, seed); }
  static bool equal(std::uint32_t a, std::uint32_t b) { return a == b; }
  static std::uint32_t to_owned(std::uint32_t k) { return k; }
};

}  // namespace oriel::portable_cache
