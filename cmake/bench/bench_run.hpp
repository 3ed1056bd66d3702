// What a benchmark program knows of the run it is part of. `scripts/bench --smoke` sets
// ORIEL_BENCH_SMOKE=1 and runs every case once, only to show that it still builds and runs:
// a case with a fixed iteration count or a long set-up takes its short form there.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace oriel_bench {

// True in the smoke run.
inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("ORIEL_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

// A case's fixed iteration count `n`: one in the smoke run.
inline int iterations(int n) { return smoke() ? 1 : n; }

// A body or set-up size: `measured` in a measuring run, `small` in the smoke run.
inline std::size_t sized(std::size_t measured, std::size_t small) { return smoke() ? small : measured; }

}  // namespace oriel_bench
