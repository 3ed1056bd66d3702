#pragma once

// The client's kill points, for the kill tests: a process arms one named point with a hit
// count, and the point's N-th pass sends the process SIGKILL, so a test sees what a crash
// at that step leaves behind. Any service marks its steps with crash_point("name"). An
// unarmed process (every run of the program) pays one relaxed atomic load per pass.
//
// Threads: any thread may arm and pass points; passes of an armed process are counted
// under a lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace oriel::client {

namespace detail {
extern std::atomic<bool> crash_point_armed;
void pass_armed_crash_point(std::string_view point);
}  // namespace detail

// Arms `point`: its `hit`-th pass from now on (1 is the next) kills the process. An empty
// name or a hit of 0 disarms. Test only: production code never calls it.
void arm_crash_point(std::string point, std::uint32_t hit);

// A pass of the kill point `point`.
inline void crash_point(std::string_view point) {
  if (detail::crash_point_armed.load(std::memory_order_relaxed)) detail::pass_armed_crash_point(point);
}

}  // namespace oriel::client
