#pragma once
// The usync answer the benchmarks read: an iq result with the devices and lid protocols
// and the given <user> entries.

#include <utility>
#include <vector>

#include "oriel_binary/builder.hpp"
#include "oriel_binary/node.hpp"

inline oriel_binary::Node usync_answer_iq(std::vector<oriel_binary::Node> users) {
  using oriel_binary::Node;
  using oriel_binary::NodeBuilder;
  std::vector<Node> result;
  result.push_back(NodeBuilder("devices").build());
  result.push_back(NodeBuilder("lid").build());
  std::vector<Node> usync;
  usync.push_back(NodeBuilder("result").children(std::move(result)).build());
  usync.push_back(NodeBuilder("list").children(std::move(users)).build());
  std::vector<Node> iq_children;
  iq_children.push_back(NodeBuilder("usync").attr("sid", "1").children(std::move(usync)).build());
  return NodeBuilder("iq").attr("type", "result").attr("id", "1").children(std::move(iq_children)).build();
}
