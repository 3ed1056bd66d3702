#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes raw_text(const std::string& s) {
  Bytes out{252, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Counts every byte requested from it and forwards to the default resource.
class CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t total = 0;
  std::size_t calls = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t a) override {
    total += n;
    ++calls;
    return std::pmr::new_delete_resource()->allocate(n, a);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t a) override {
    std::pmr::new_delete_resource()->deallocate(p, n, a);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};
