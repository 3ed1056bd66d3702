#pragma once

// Counts of calls of the C allocator (malloc, and aligned_alloc, which coroutine frames
// use; operator new ends in malloc), for the benchmarks' "allocs/op" counters. The one
// definition of both functions lives in alloc_count.cpp.

#include <cstdint>

namespace oriel_bench {

// Calls by every thread of the program so far.
std::uint64_t process_allocs();
// Calls by the calling thread so far.
std::uint64_t thread_allocs();

}  // namespace oriel_bench
