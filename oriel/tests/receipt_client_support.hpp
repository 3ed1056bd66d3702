#pragma once

// Shared by the receipt and retry client tests: reading sent nodes and making received ones.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"
#include "oriel_binary/util.hpp"

namespace oriel::client::test {

inline std::string attr(const oriel_binary::Node& n, std::string_view key) {
  const auto* v = n.attrs.get(key);
  return v ? oriel_binary::node_value_to_string(*v) : std::string();
}

// The nodes tagged `tag`, in order.
inline std::vector<oriel_binary::Node> of_tag(std::vector<oriel_binary::Node> nodes, std::string_view tag) {
  std::vector<oriel_binary::Node> out;
  for (auto& n : nodes) {
    if (n.tag.view() == tag) out.push_back(std::move(n));
  }
  return out;
}

// `node` as the intake hands it on: encoded, then decoded with its frame.
inline std::shared_ptr<const oriel_binary::OwnedNodeRef> received(const oriel_binary::Node& node) {
  auto payload = oriel_binary::util::unpack_bytes(*oriel_binary::marshal::marshal_exact(node));
  return std::make_shared<const oriel_binary::OwnedNodeRef>(*oriel_binary::OwnedNodeRef::decode(std::move(*payload)));
}

}  // namespace oriel::client::test
