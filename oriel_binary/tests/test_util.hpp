#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory_resource>
#include <string>
#include <vector>

#include <zlib.h>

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

// One zlib stream (RFC 1950) of `in`.
inline Bytes deflate_bytes(const Bytes& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK) return {};
  out.resize(n);
  return out;
}

inline Bytes raw_text(const std::string& s) {
  Bytes out{252, static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Counts every byte requested from it, and the most held at once, and forwards to the
// default resource.
class CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t total = 0;
  std::size_t calls = 0;
  std::size_t live = 0;
  std::size_t peak = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t a) override {
    total += n;
    ++calls;
    live += n;
    if (live > peak) peak = live;
    return std::pmr::new_delete_resource()->allocate(n, a);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t a) override {
    live -= n;
    std::pmr::new_delete_resource()->deallocate(p, n, a);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};
