// SharedBytes: a reference-counted, immutable byte range. Sub-ranges share the same
// backing block without copying; the block lives as long as any handle to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace oriel_core {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes `bytes` over (one allocation for the shared control block, no copy).
  static SharedBytes from_vector(std::vector<std::uint8_t>&& bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    SharedBytes s;
    s.data_ = owner->data();
    s.size_ = owner->size();
    s.owner_ = std::move(owner);
    return s;
  }
  // A handle to [offset, offset + length) of this range; the caller checks the bounds.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    if (length == 0) return {};
    SharedBytes s;
    s.owner_ = owner_;
    s.data_ = data_ + offset;
    s.size_ = length;
    return s;
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // Number of handles that share the backing block (0 for an empty handle).
  long use_count() const noexcept { return owner_.use_count(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace oriel_core
