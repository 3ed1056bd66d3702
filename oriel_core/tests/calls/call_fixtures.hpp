#pragma once
// Call-stanza fixtures for the parser tests: a small element tree written as data, encoded
// with the codec and decoded back, as a received frame is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"

namespace oriel_core::calls::test {

using oriel_binary::CompactString;
using oriel_binary::Node;
using oriel_binary::NodeValue;
using oriel_binary::OwnedNodeRef;

// An element: tag and attributes (literals or texts the test keeps), then children or
// bytes. A text content is given as `text`.
struct El {
  std::string_view tag;
  std::vector<std::pair<std::string_view, std::string>> attrs{};
  std::vector<El> kids{};
  std::optional<std::vector<std::uint8_t>> bytes{};
  std::optional<std::string> text{};

  El&& with(std::string_view key, std::string value) && {
    attrs.emplace_back(key, std::move(value));
    return std::move(*this);
  }
  // Without the first attribute of this key.
  El&& without(std::string_view key) && {
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
      if (it->first == key) {
        attrs.erase(it);
        break;
      }
    }
    return std::move(*this);
  }
  El&& set(std::string_view key, std::string value) && { return std::move(*this).without(key).with(key, std::move(value)); }
  El&& child(El kid) && {
    kids.push_back(std::move(kid));
    return std::move(*this);
  }
};

inline Node to_node(const El& e) {
  Node n(CompactString(std::string(e.tag)));
  for (const auto& [k, v] : e.attrs) n.attrs.push_back(CompactString(std::string(k)), NodeValue(CompactString(v)));
  if (e.bytes) {
    n.content.emplace(std::in_place_index<0>, *e.bytes);
  } else if (e.text) {
    n.content.emplace(std::in_place_index<1>, CompactString(*e.text));
  } else if (!e.kids.empty()) {
    std::vector<Node> kids;
    kids.reserve(e.kids.size());
    for (const El& k : e.kids) kids.push_back(to_node(k));
    n.content.emplace(std::in_place_index<2>, std::move(kids));
  }
  return n;
}

// `node` encoded and decoded back.
inline std::shared_ptr<const OwnedNodeRef> wire(const Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return nullptr;
  std::vector<std::uint8_t> body(bytes->begin() + 1, bytes->end());
  auto owned = OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(body)));
  EXPECT_TRUE(owned.has_value());
  if (!owned) return nullptr;
  return std::make_shared<const OwnedNodeRef>(std::move(*owned));
}
inline std::shared_ptr<const OwnedNodeRef> wire(const El& e) { return wire(to_node(e)); }

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The error text of a parse result, empty when it parsed.
std::string error_of(const auto& result) { return result ? std::string() : result.error().message(); }

}  // namespace oriel_core::calls::test
