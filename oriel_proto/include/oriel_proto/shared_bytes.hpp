// SharedBytes: an immutable byte range inside a reference-counted buffer, so a stored key
// can be handed out, or cut out of a larger buffer, without a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace oriel_proto {

class SharedBytes {
 public:
  SharedBytes() = default;
  // One allocation holds the count and the bytes.
  SharedBytes(const std::uint8_t* data, std::size_t n) : size_(n) {
    if (n == 0) return;
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    std::memcpy(buffer.get(), data, n);
    buffer_ = std::move(buffer);
  }
  SharedBytes(const std::vector<std::uint8_t>& bytes) : SharedBytes(bytes.data(), bytes.size()) {}
  explicit SharedBytes(std::span<const std::uint8_t> bytes) : SharedBytes(bytes.data(), bytes.size()) {}

  const std::uint8_t* data() const { return buffer_ ? buffer_.get() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

  // The bytes [offset, offset + n) of this range, sharing the buffer. Needs
  // offset + n <= size().
  SharedBytes slice(std::size_t offset, std::size_t n) const {
    SharedBytes s;
    s.buffer_ = buffer_;
    s.offset_ = offset_ + offset;
    s.size_ = n;
    return s;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const std::uint8_t[]> buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace oriel_proto
