// The Signal address of one device: "name.device" in a buffer with 47 bytes inline.
// The codec package keeps this small form so the JID's address forms can be built
// before the Signal package provides its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace oriel_binary {

class AddressBuf {
 public:
  static constexpr std::size_t kInline = 47;
  // Length 0; storage kept.
  void clear() noexcept {
    len_ = 0;
    if (on_heap_) heap_.clear();
  }
  // Appends; past 47 bytes moves once to a heap buffer and stays there.
  void push_str(std::string_view s) {
    if (on_heap_) {
      heap_.append(s);
      return;
    }
    if (len_ + s.size() <= kInline) {
      std::memcpy(buf_ + len_, s.data(), s.size());
      len_ += s.size();
      return;
    }
    heap_.reserve(len_ + s.size());
    heap_.assign(buf_, len_);
    heap_.append(s);
    on_heap_ = true;
  }
  bool write(std::string_view s) {
    push_str(s);
    return true;
  }
  std::string_view view() const noexcept { return on_heap_ ? std::string_view(heap_) : std::string_view(buf_, len_); }
  std::size_t size() const noexcept { return view().size(); }
  bool on_heap() const noexcept { return on_heap_; }

 private:
  char buf_[kInline];
  std::size_t len_ = 0;
  bool on_heap_ = false;
  std::string heap_;
};

struct ProtocolAddress {
  AddressBuf buf;
  std::size_t name_len = 0;
  std::uint32_t device_id = 0;

  // Empty name, the given device id, text "." and the device id.
  static ProtocolAddress empty(std::uint32_t device_id) {
    ProtocolAddress a;
    a.device_id = device_id;
    a.buf.push_str(".");
    a.buf.push_str(std::to_string(device_id));
    return a;
  }
  std::string_view name() const noexcept { return buf.view().substr(0, name_len); }
  std::string_view text() const noexcept { return buf.view(); }
};

}  // namespace oriel_binary
