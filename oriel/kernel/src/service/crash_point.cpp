#include "oriel/service/crash_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace oriel::client {

namespace {

struct ArmedCrashPoint {
  std::mutex m;
  std::string point;
  std::uint32_t hit = 0;
  std::uint32_t seen = 0;
};

ArmedCrashPoint& armed_crash_point() {
  static ArmedCrashPoint armed;
  return armed;
}

}  // namespace

namespace detail {

std::atomic<bool> crash_point_armed{false};

void pass_armed_crash_point(std::string_view point) {
  auto& a = armed_crash_point();
  std::lock_guard lk(a.m);
  if (a.point != point) return;
  if (++a.seen == a.hit) ::kill(::getpid(), SIGKILL);
}

}  // namespace detail

void arm_crash_point(std::string point, std::uint32_t hit) {
  auto& a = armed_crash_point();
  std::lock_guard lk(a.m);
  const bool on = !point.empty() && hit != 0;
  a.point = on ? std::move(point) : std::string();
  a.hit = hit;
  a.seen = 0;
  detail::crash_point_armed.store(on, std::memory_order_relaxed);
}

}  // namespace oriel::client
