// Node fixtures for the usync and device-notification tests: trees built here are encoded
// with the codec and decoded back, so the code under test reads the borrowed view of a
// received frame.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_binary/xml.hpp"

namespace usync_fixtures {

using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeValue;

using Attr = std::pair<std::string_view, NodeValue>;

inline NodeValue s(std::string_view text) { return NodeValue(oriel_binary::CompactString(text)); }
inline NodeValue j(const Jid& jid) { return NodeValue(jid); }

inline Node el(std::string_view tag, std::initializer_list<Attr> attrs = {}) {
  Node n{oriel_binary::CompactString(tag)};
  for (const auto& [k, v] : attrs) n.attrs.push_back(oriel_binary::CompactString(k), v);
  return n;
}
inline Node el(std::string_view tag, std::initializer_list<Attr> attrs, std::vector<Node> children) {
  Node n = el(tag, attrs);
  n.content.emplace(std::in_place_index<2>, std::move(children));
  return n;
}
inline Node text_el(std::string_view tag, std::initializer_list<Attr> attrs, std::string_view text) {
  Node n = el(tag, attrs);
  n.content.emplace(std::in_place_index<1>, oriel_binary::CompactString(text));
  return n;
}
inline Node bytes_el(std::string_view tag, std::initializer_list<Attr> attrs, std::vector<std::uint8_t> bytes) {
  Node n = el(tag, attrs);
  n.content.emplace(std::in_place_index<0>, std::move(bytes));
  return n;
}

// The tree as a received frame holds it.
inline oriel_binary::OwnedNodeRef decoded(const Node& node) {
  auto payload = oriel_binary::marshal::marshal_exact(node);
  if (!payload) throw std::runtime_error(payload.error().message());
  std::vector<std::uint8_t> bytes(payload->begin() + 1, payload->end());  // without the flags byte
  auto tree = oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(bytes)));
  if (!tree) throw std::runtime_error(tree.error().message());
  return std::move(*tree);
}

// One-line rendering with attributes in wire order.
inline std::string wire_text(const Node& node) {
  auto tree = decoded(node);
  return oriel_binary::DisplayableNodeRef{tree.root()}.to_string();
}

// An "iq" result wrapping one "usync" element with `result` (omitted when empty) and
// `list` children.
inline Node usync_answer(std::vector<Node> result, std::vector<Node> users, bool with_result = true) {
  std::vector<Node> usync_children;
  if (with_result) usync_children.push_back(el("result", {}, std::move(result)));
  usync_children.push_back(el("list", {}, std::move(users)));
  return el("iq", {{"type", s("result")}}, {el("usync", {{"sid", s("1")}}, std::move(usync_children))});
}

}  // namespace usync_fixtures
