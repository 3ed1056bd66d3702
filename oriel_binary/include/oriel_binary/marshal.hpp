// Whole-payload entry points of the codec.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "oriel_binary/error.hpp"
#include "oriel_binary/node.hpp"

namespace oriel_binary::marshal {

// The complete payload of `node` (flags byte 0 first), sized exactly before writing.
BinaryResult<std::vector<std::uint8_t>> marshal_exact(const Node& node);
// The same payload through the growable writer.
BinaryResult<std::vector<std::uint8_t>> marshal(const Node& node);

// Decodes the node bytes (an unpacked payload without its flags byte). Every byte must
// belong to the node. The tree borrows texts and bytes from `bytes`, and its arrays come
// from `mr`: both must outlive it.
BinaryResult<NodeRef> unmarshal_ref(std::span<const std::uint8_t> bytes,
                                    std::pmr::memory_resource* mr = std::pmr::get_default_resource());

}  // namespace oriel_binary::marshal
