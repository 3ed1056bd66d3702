#pragma once

// The Signal layer's name for one device of one peer: a name and a device id, with the
// whole text form "name.device" kept ready so that map keys, logs and comparisons never
// format anything.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace oriel_signal {

struct DeviceId {
  std::uint32_t value = 0;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

// A text buffer that holds up to 47 bytes inline and moves to the heap beyond; once on the
// heap it stays there, also when emptied. Only ever extended by whole UTF-8 fragments, so
// its text is always valid UTF-8.
class AddressBuf {
 public:
  static constexpr std::size_t kInlineCapacity = 47;
  using value_type = char;

  AddressBuf() = default;

  std::string_view as_str() const {
    return on_heap_ ? std::string_view(heap_.data(), heap_.size())
                    : std::string_view(inline_.data(), inline_len_);
  }
  std::size_t len() const { return on_heap_ ? heap_.size() : inline_len_; }
  bool is_inline() const { return !on_heap_; }
  // 47 inline; the byte string's capacity on the heap.
  std::size_t capacity() const { return on_heap_ ? heap_.capacity() : kInlineCapacity; }

  // Appends `text`. Inline while the total stays within 47 bytes; crossing that moves the
  // text to a heap string of exactly the new length's capacity.
  void push_str(std::string_view text);
  // Appends the UTF-8 encoding of `c`.
  void push_char(char32_t c);
  // One byte, for formatting sinks (std::back_inserter); callers write whole fragments.
  void push_back(char c) { push_str(std::string_view(&c, 1)); }
  // Length 0, keeping the form and any heap capacity.
  void clear();

  // The text in quoted, escaped form.
  std::string debug() const;

 private:
  std::array<char, kInlineCapacity> inline_{};
  std::uint8_t inline_len_ = 0;
  bool on_heap_ = false;
  std::vector<char> heap_;
};

class ProtocolAddress {
 public:
  // An empty name and the text "." followed by the decimal device id.
  static ProtocolAddress empty(DeviceId device_id);
  // The text `name` "." device id.
  ProtocolAddress(std::string_view name, DeviceId device_id);

  // The whole text: name, dot, decimal device id.
  std::string_view as_str() const { return buf_.as_str(); }
  std::string_view name() const { return as_str().substr(0, name_len_); }
  DeviceId device_id() const { return device_id_; }
  const AddressBuf& buf() const { return buf_; }

  // In-place rewrite for another name, reusing the buffer and keeping the device id:
  // empties the text, writes `name`, sets the name length and appends "." and the id.
  void rewrite(std::string_view name);
  // The pieces of that rewrite, for code that writes the name in several fragments: the
  // buffer, then the name length once the name is written, then the device suffix.
  AddressBuf& buf_mut() { return buf_; }
  void set_name_len(std::size_t name_len) { name_len_ = name_len; }
  void push_device_suffix();

  // `ProtocolAddress { buf: "...", name_len: N, device_id: DeviceId(n) }`.
  std::string debug() const;

  // Equal exactly when the texts are byte-for-byte equal.
  friend bool operator==(const ProtocolAddress& a, const ProtocolAddress& b) {
    return a.as_str() == b.as_str();
  }
  friend auto operator<=>(const ProtocolAddress& a, const ProtocolAddress& b) {
    return a.as_str() <=> b.as_str();
  }
  // Display: the text, nothing more.
  friend std::ostream& operator<<(std::ostream& os, const ProtocolAddress& a) {
    return os << a.as_str();
  }

 private:
  explicit ProtocolAddress(DeviceId device_id) : device_id_(device_id) {}

  AddressBuf buf_;
  std::size_t name_len_ = 0;
  DeviceId device_id_;
};

}  // namespace oriel_signal

template <>
struct std::hash<oriel_signal::ProtocolAddress> {
  std::size_t operator()(const oriel_signal::ProtocolAddress& a) const noexcept {
    return std::hash<std::string_view>()(a.as_str());
  }
};
