// NodeStr: a text inside a decoded node. Either borrowed (a view of the frame buffer, of
// a dictionary token, or of a viewed Node) or owned (a compact string built while decoding).
#pragma once

#include <ostream>
#include <string_view>

#include "oriel_binary/compact_string.hpp"

namespace oriel_binary {

class NodeStr {
 public:
  NodeStr() = default;
  // A view of `text`; the text must outlive this NodeStr and its copies.
  static NodeStr borrowed(std::string_view text) noexcept {
    NodeStr s;
    s.s_ = CompactString::make_view(text);
    return s;
  }
  // A program-lifetime text such as a dictionary token, held by reference.
  static NodeStr from_static(std::string_view text) noexcept {
    NodeStr s;
    s.s_ = CompactString::from_static(text);
    return s;
  }
  static NodeStr owned(CompactString text) noexcept {
    NodeStr s;
    s.s_ = std::move(text);
    return s;
  }

  std::string_view view() const noexcept { return s_.view(); }
  operator std::string_view() const noexcept { return s_.view(); }
  std::size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  // True for views and static texts; false for texts the decoder built.
  bool is_borrowed() const noexcept { return s_.is_view() || s_.is_static(); }

  // An owned copy: a view is copied, a static text stays by reference.
  CompactString to_compact_string() const {
    if (s_.is_view()) return CompactString(s_.view());
    return s_;
  }

  friend bool operator==(const NodeStr& a, const NodeStr& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const NodeStr& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const NodeStr& s) { return os << s.view(); }

 private:
  CompactString s_;
};

}  // namespace oriel_binary
