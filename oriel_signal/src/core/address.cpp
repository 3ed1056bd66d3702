/*
 * Builds the text of a protocol address, the name followed by a dot and the device id, in a buffer
 * that starts inline and moves to the heap when it outgrows its fixed capacity. Building and
 * rewriting both finish by appending the device suffix. The recorded name length marks where the
 * name stops, so a name may contain dots itself.
 */
#include "oriel_signal/core/address.hpp"

#include <charconv>
#include <cstring>

#include "oriel_core/text/debug_format.hpp"

namespace oriel_signal {

void AddressBuf::push_str(std::string_view text) {
  if (on_heap_) {
    heap_.insert(heap_.end(), text.begin(), text.end());
    return;
  }
  // Text of exactly kInlineCapacity characters still fits inline. One more moves old and new text
  // to the heap together, and later appends go there.
  const std::size_t total = inline_len_ + text.size();
  if (total <= kInlineCapacity) {
    std::memcpy(inline_.data() + inline_len_, text.data(), text.size());
    inline_len_ = static_cast<std::uint8_t>(total);
    return;
  }
  std::vector<char> heap;
  heap.reserve(total);
  heap.insert(heap.end(), inline_.begin(), inline_.begin() + inline_len_);
  heap.insert(heap.end(), text.begin(), text.end());
  heap_ = std::move(heap);
  on_heap_ = true;
  inline_len_ = 0;
}

// Encodes one code point as UTF-8: U+00E9 takes the two-byte branch and appends C3 A9.
void AddressBuf::push_char(char32_t c) {
  char b[4];
  std::size_t n;
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    b[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  push_str(std::string_view(b, n));
}

// Heap mode survives clearing, so a rewrite can reuse the vector's capacity.
void AddressBuf::clear() {
  if (on_heap_) {
    heap_.clear();
  } else {
    inline_len_ = 0;
  }
}

std::string AddressBuf::debug() const { return oriel_core::text::debug_str(as_str()); }

ProtocolAddress ProtocolAddress::empty(DeviceId device_id) {
  ProtocolAddress a(device_id);
  a.push_device_suffix();
  return a;
}

ProtocolAddress::ProtocolAddress(std::string_view name, DeviceId device_id)
    : device_id_(device_id) {
  rewrite(name);
}

void ProtocolAddress::rewrite(std::string_view name) {
  buf_.clear();
  buf_.push_str(name);
  // Taken before the suffix goes in: "alice" with device 3 gives length 5 and the text "alice.3".
  name_len_ = buf_.len();
  push_device_suffix();
}

void ProtocolAddress::push_device_suffix() {
  char digits[16];
  digits[0] = '.';
  const auto r = std::to_chars(digits + 1, digits + sizeof digits, device_id_.value);
  buf_.push_str(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

std::string ProtocolAddress::debug() const {
  return "ProtocolAddress { buf: " + buf_.debug() + ", name_len: " + std::to_string(name_len_) +
         ", device_id: DeviceId(" + std::to_string(device_id_.value) + ") }";
}

}  // namespace oriel_signal
