// What the message-schema benchmarks share: a record of ours with its encoding and the
// reference library's record of the same bytes, and the four timed loops over it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "oriel_proto/runtime.hpp"

namespace oriel_proto::bench {

// The reference must read our bytes and write them back unchanged, or comparing the two
// libraries on them means nothing.
template <class Ours, class Reference>
struct OracleFixture {
  std::vector<std::uint8_t> bytes;
  Ours ours;
  Reference reference;
  explicit OracleFixture(Ours m) : bytes(encode(m)), ours(std::move(m)) {
    if (!reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
        reference.SerializeAsString() != std::string(bytes.begin(), bytes.end()))
      throw std::runtime_error("the reference library reads the fixture differently");
  }
};

// `Get` returns the fixture (built once, on first use).
template <auto& Get>
void report(benchmark::State& state) {
  const auto& f = Get();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
  state.counters["bytes"] = static_cast<double>(f.bytes.size());
}

template <auto& Get>
void encode_ours(benchmark::State& state) {
  const auto& f = Get();
  for (auto _ : state) benchmark::DoNotOptimize(encode(f.ours));
  report<Get>(state);
}

template <auto& Get>
void encode_reference(benchmark::State& state) {
  const auto& f = Get();
  for (auto _ : state) {
    std::string out;
    f.reference.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  report<Get>(state);
}

// Under the default limits (depth 100, 32 MiB element budget), as the codec entry points.
template <auto& Get>
void decode_ours(benchmark::State& state) {
  const auto& f = Get();
  using Ours = std::remove_cvref_t<decltype(f.ours)>;
  for (auto _ : state) benchmark::DoNotOptimize(decode<Ours>(std::span<const std::uint8_t>(f.bytes)));
  report<Get>(state);
}

template <auto& Get>
void decode_reference(benchmark::State& state) {
  const auto& f = Get();
  using Reference = std::remove_cvref_t<decltype(f.reference)>;
  for (auto _ : state) {
    Reference m;
    benchmark::DoNotOptimize(m.ParseFromArray(f.bytes.data(), static_cast<int>(f.bytes.size())));
  }
  report<Get>(state);
}

}  // namespace oriel_proto::bench
