#pragma once

// The hash map of a cache's entries: open addressing with linear probing over a compact
// index of (hash, node) slots, each node (key and entry) allocated once and never moved.
// A lookup touches one index line and, on a hash match, the node; the index stays at most
// three quarters full, and removal shifts the following slots back, so there are no tombstones.
// Not thread-safe: the cache's lock guards it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "oriel/portable_cache/cache_key.hpp"

namespace oriel::portable_cache {

template <class K, class Mapped>
class EntryMap {
 public:
  using value_type = std::pair<const K, Mapped>;
  using Traits = CacheKeyTraits<K>;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    value_type* node = nullptr;
  };

 public:
  template <bool Const>
  class Iter {
   public:
    using Ref = std::conditional_t<Const, const value_type&, value_type&>;
    using Ptr = std::conditional_t<Const, const value_type*, value_type*>;
    Iter() = default;
    Ref operator*() const { return *slots_[i_].node; }
    Ptr operator->() const { return slots_[i_].node; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    operator Iter<true>() const  // NOLINT(google-explicit-constructor)
      requires(!Const)
    {
      return Iter<true>(slots_, i_, n_);
    }

   private:
    friend class EntryMap;
    friend class Iter<!Const>;
    Iter(const Slot* slots, std::size_t i, std::size_t n) : slots_(slots), i_(i), n_(n) {}
    void skip() {
      while (i_ < n_ && slots_[i_].node == nullptr) ++i_;
    }
    const Slot* slots_ = nullptr;
    std::size_t i_ = 0;
    std::size_t n_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  explicit EntryMap(std::uint64_t seed) : seed_(seed) {}
  EntryMap(const EntryMap&) = delete;
  EntryMap& operator=(const EntryMap&) = delete;
  ~EntryMap() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return make_begin<false>(); }
  iterator end() { return iterator(slots_.data(), slots_.size(), slots_.size()); }
  const_iterator begin() const { return make_begin<true>(); }
  const_iterator end() const { return const_iterator(slots_.data(), slots_.size(), slots_.size()); }

  template <class Q>
  iterator find(const Q& key) {
    return iterator(slots_.data(), locate(key), slots_.size());
  }
  template <class Q>
  const_iterator find(const Q& key) const {
    return const_iterator(slots_.data(), locate(key), slots_.size());
  }
  template <class Q>
  std::size_t count(const Q& key) const {
    return locate(key) == slots_.size() ? 0 : 1;
  }
  template <class Q>
  const Mapped& at(const Q& key) const {
    auto i = locate(key);
    if (i == slots_.size()) throw std::out_of_range("EntryMap::at");
    return slots_[i].node->second;
  }

  // Adds `key`, which the caller knows to be absent; the node stays where it is until it
  // is erased.
  value_type& emplace_new(K key, Mapped m) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    auto node = std::make_unique<value_type>(std::move(key), std::move(m));
    const std::uint64_t h = hash_of(node->first);
    std::size_t i = h & mask();
    while (slots_[i].node != nullptr) i = (i + 1) & mask();
    slots_[i] = Slot{h, node.release()};
    ++size_;
    return *slots_[i].node;
  }

  // Removes the entry at `it`; other iterators are invalidated.
  void erase(iterator it) {
    std::size_t i = it.i_;
    delete slots_[i].node;
    slots_[i] = Slot{};
    --size_;
    // Shift back the slots that probed past the freed one.
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask();
      if (slots_[j].node == nullptr) return;
      const std::size_t home = slots_[j].hash & mask();
      const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots_[i] = slots_[j];
        slots_[j] = Slot{};
        i = j;
      }
    }
  }

  void clear() {
    for (auto& s : slots_) {
      delete s.node;
      s = Slot{};
    }
    size_ = 0;
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }

  template <class Q>
  std::uint64_t hash_of(const Q& q) const {
    return Traits::hash(Traits::view(q), seed_);
  }

  // The slot holding `key`, or slots_.size() when absent.
  template <class Q>
  std::size_t locate(const Q& key) const {
    if (size_ == 0) return slots_.size();
    const std::uint64_t h = hash_of(key);
    std::size_t i = h & mask();
    for (;;) {
      const Slot& s = slots_[i];
      if (s.node == nullptr) return slots_.size();
      if (s.hash == h && Traits::equal(Traits::view(s.node->first), Traits::view(key))) return i;
      i = (i + 1) & mask();
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
    for (const auto& s : old) {
      if (s.node == nullptr) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].node != nullptr) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  template <bool Const>
  Iter<Const> make_begin() const {
    Iter<Const> it(slots_.data(), 0, slots_.size());
    it.skip();
    return it;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::uint64_t seed_;
};

}  // namespace oriel::portable_cache
