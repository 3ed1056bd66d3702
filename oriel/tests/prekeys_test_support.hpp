#pragma once

// Builders of "encrypt" answers for the pre-key tests.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/node.hpp"

namespace oriel::prekeys::test {

using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using Bytes = std::vector<std::uint8_t>;

inline Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Node bytes_node(std::string_view tag, Bytes b) { return NodeBuilder(tag).bytes(std::move(b)).build(); }
inline Node text_node(std::string_view tag, std::string_view s) {
  return NodeBuilder(tag).apply_content(oriel_binary::NodeContent(oriel_binary::CompactString(s))).build();
}
inline Node parent(std::string_view tag, std::vector<Node> kids) {
  return NodeBuilder(tag).children(std::move(kids)).build();
}
// An iq result answer around `kids`.
inline Node answer(std::vector<Node> kids) {
  return NodeBuilder("iq").attr("type", "result").children(std::move(kids)).build();
}
inline Node key_node(std::string_view tag, Bytes id, Bytes value) {
  return parent(tag, {bytes_node("id", std::move(id)), bytes_node("value", std::move(value))});
}
inline Node skey_node(Bytes id, Bytes value, Bytes signature) {
  return parent("skey", {bytes_node("id", std::move(id)), bytes_node("value", std::move(value)),
                         bytes_node("signature", std::move(signature))});
}

}  // namespace oriel::prekeys::test
