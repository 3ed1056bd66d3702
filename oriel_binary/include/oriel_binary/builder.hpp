// NodeBuilder: the chain of calls that builds every outgoing stanza. It checks nothing;
// the only rule it applies is the replace-or-append rule of Attrs::insert.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/node.hpp"

namespace oriel_binary {

namespace detail {
// Decimal text of an integer; always fits inline in a CompactString.
template <std::integral I>
CompactString decimal(I v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* p = e;
  bool neg = false;
  std::uint64_t u;
  if constexpr (std::is_signed_v<I>) {
    neg = v < 0;
    u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  } else {
    u = static_cast<std::uint64_t>(v);
  }
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  return CompactString(std::string_view(p, static_cast<std::size_t>(e - p)));
}

inline NodeValue to_value(std::string_view s) { return NodeValue(CompactString(s)); }
inline NodeValue to_value(const char* s) { return NodeValue(CompactString(std::string_view(s))); }
inline NodeValue to_value(const std::string& s) { return NodeValue(CompactString(std::string_view(s))); }
inline NodeValue to_value(std::string&& s) { return NodeValue(CompactString(std::move(s))); }
inline NodeValue to_value(CompactString s) { return NodeValue(std::move(s)); }
inline NodeValue to_value(Jid j) { return NodeValue(std::move(j)); }
inline NodeValue to_value(std::uint8_t v) { return NodeValue(decimal(v)); }
inline NodeValue to_value(std::int32_t v) { return NodeValue(decimal(v)); }
inline NodeValue to_value(std::uint32_t v) { return NodeValue(decimal(v)); }
inline NodeValue to_value(std::int64_t v) { return NodeValue(decimal(v)); }
inline NodeValue to_value(std::uint64_t v) { return NodeValue(decimal(v)); }
}  // namespace detail

class NodeBuilder {
 public:
  // `tag` must be a program-lifetime text (a literal); it is held by reference.
  explicit NodeBuilder(std::string_view tag) : node_(CompactString::from_static(tag)) {}
  static NodeBuilder new_(std::string_view tag) { return NodeBuilder(tag); }

  // `key` must be a program-lifetime text. The value becomes a NodeValue: texts are
  // copied (owned strings taken over), Jids kept structured, integers as decimal text.
  template <class V>
  NodeBuilder attr(std::string_view key, V&& value) && {
    node_.attrs.insert(CompactString::from_static(key), detail::to_value(std::forward<V>(value)));
    return std::move(*this);
  }
  // Each pair through attr, in order.
  template <class V, std::size_t N>
  NodeBuilder attrs(std::array<std::pair<std::string_view, V>, N> pairs) && {
    for (auto& [k, v] : pairs) node_.attrs.insert(CompactString::from_static(k), detail::to_value(std::move(v)));
    return std::move(*this);
  }
  NodeBuilder bytes(std::vector<std::uint8_t> data) && {
    node_.content.emplace(std::in_place_index<0>, std::move(data));
    return std::move(*this);
  }
  NodeBuilder bytes(std::span<const std::uint8_t> data) && {
    node_.content.emplace(std::in_place_index<0>, data.begin(), data.end());
    return std::move(*this);
  }
  NodeBuilder children(std::vector<Node> list) && {
    node_.content.emplace(std::in_place_index<2>, std::move(list));
    return std::move(*this);
  }
  template <std::size_t N>
    requires(N >= 1 && N <= 3)
  NodeBuilder children(std::array<Node, N> list) && {
    std::vector<Node> v;
    v.reserve(N);
    for (Node& n : list) v.push_back(std::move(n));
    node_.content.emplace(std::in_place_index<2>, std::move(v));
    return std::move(*this);
  }
  // The content becomes exactly `content`; none clears it.
  NodeBuilder apply_content(std::optional<NodeContent> content) && {
    node_.content = std::move(content);
    return std::move(*this);
  }
  Node build() && { return std::move(node_); }

 private:
  Node node_;
};

}  // namespace oriel_binary
