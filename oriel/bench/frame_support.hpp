#pragma once

// Frames for the handler benchmarks: a node's bytes as they arrive (without the flags
// byte), decoded into the shared node a handler takes, and the decode alone as a baseline.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "oriel_binary/marshal.hpp"
#include "oriel_binary/node.hpp"

namespace oriel_bench {

using SharedNode = std::shared_ptr<const oriel_binary::OwnedNodeRef>;

inline std::vector<std::uint8_t> frame_of(const oriel_binary::Node& node) {
  auto bytes = oriel_binary::marshal::marshal(node);
  return std::vector<std::uint8_t>(bytes->begin() + 1, bytes->end());
}

// The codec's decode of a copy of `frame`.
inline auto decode_frame(const std::vector<std::uint8_t>& frame) {
  auto copy = frame;
  return oriel_binary::OwnedNodeRef::decode(oriel_binary::SharedBytes::from_vector(std::move(copy)));
}

inline SharedNode decode_shared(const std::vector<std::uint8_t>& frame) {
  return std::make_shared<const oriel_binary::OwnedNodeRef>(std::move(*decode_frame(frame)));
}

inline void decode_loop(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
  for (auto _ : state) {
    auto tree = decode_frame(frame);
    benchmark::DoNotOptimize(tree);
  }
}

}  // namespace oriel_bench
