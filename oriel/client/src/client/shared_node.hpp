#pragma once

// A received node made shared where it is decoded: the decode's result is built in the
// shared block itself and the node is an alias into it, so the tree is never moved and no
// moved-from tree is torn down (each is a walk of the tree's arrays).

#include <memory>
#include <type_traits>
#include <utility>

#include "oriel_binary/node.hpp"

namespace oriel::client {

// Runs `decode` (a call giving the node as an optional or an expected) and returns its node
// shared, or null when it gave none. The block keeps the result whole until the last
// reference goes.
template <class Decode>
std::shared_ptr<oriel_binary::OwnedNodeRef> share_decoded(Decode&& decode) {
  using Result = std::invoke_result_t<Decode&>;
  struct Block {
    explicit Block(Decode& d) : result(d()) {}  // built in place from the returned value
    Result result;
  };
  auto block = std::make_shared<Block>(decode);
  if (!block->result) return nullptr;
  oriel_binary::OwnedNodeRef* node = &*block->result;
  return std::shared_ptr<oriel_binary::OwnedNodeRef>(std::move(block), node);
}

}  // namespace oriel::client
