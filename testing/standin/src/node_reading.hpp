#pragma once
// Reading the stanzas the client sends, shared by the services: a child by its tag and a
// JID attribute (a JID value, or a text that parses as one).

#include <optional>
#include <string_view>
#include <variant>

#include "oriel_binary/jid.hpp"
#include "oriel_binary/node.hpp"

namespace oriel_standin {

inline const oriel_binary::Node* child(const oriel_binary::Node& n, std::string_view tag) {
  return n.get_optional_child(tag);
}

inline std::optional<oriel_binary::Jid> jid_attr(const oriel_binary::Node& node, std::string_view key) {
  const oriel_binary::NodeValue* v = node.attrs.get(key);
  if (!v) return std::nullopt;
  if (const auto* j = std::get_if<oriel_binary::Jid>(v)) return *j;
  auto parsed = oriel_binary::Jid::from_str(oriel_binary::node_value_to_string(*v));
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace oriel_standin
