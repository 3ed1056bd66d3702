#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace oriel_core {

// A span of time as whole seconds plus nanoseconds (0 to 999,999,999). Never negative:
// conversions from a negative std::chrono duration give zero. Arithmetic saturates.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  constexpr Duration() = default;
  // Extra nanoseconds beyond one second carry into `secs` (saturating).
  constexpr Duration(std::uint64_t s, std::uint32_t n) : secs(s), nanos(n % kNanosPerSec) {
    std::uint64_t carry = n / kNanosPerSec;
    secs = (s > std::numeric_limits<std::uint64_t>::max() - carry) ? std::numeric_limits<std::uint64_t>::max()
                                                                   : s + carry;
  }
  // Implicit so that `rt.sleep(std::chrono::seconds(20))` reads naturally.
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d) {  // NOLINT(google-explicit-constructor)
    using namespace std::chrono;
    if (d <= d.zero()) return;
    auto whole = duration_cast<seconds>(d);
    secs = static_cast<std::uint64_t>(whole.count());
    nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(d - whole).count());
  }

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr Duration max() { return {std::numeric_limits<std::uint64_t>::max(), kNanosPerSec - 1}; }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // Total nanoseconds, or the unsigned 64-bit maximum when that does not fit.
  constexpr std::uint64_t as_nanos_saturating() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (secs > (kMax - nanos) / kNanosPerSec) return kMax;
    return secs * kNanosPerSec + nanos;
  }
  // Whole milliseconds, saturating.
  constexpr std::uint64_t as_millis_saturating() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (secs > (kMax - nanos / 1'000'000) / 1000) return kMax;
    return secs * 1000 + nanos / 1'000'000;
  }
  // As std::chrono::nanoseconds, saturating at its maximum.
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t n = as_nanos_saturating();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(n > kMax ? kMax : n));
  }

  constexpr Duration saturating_add(Duration o) const {
    std::uint64_t n = std::uint64_t{nanos} + o.nanos;
    std::uint64_t carry = n / kNanosPerSec;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (secs > kMax - o.secs || secs + o.secs > kMax - carry) return max();
    return Duration(secs + o.secs + carry, static_cast<std::uint32_t>(n % kNanosPerSec));
  }
  // Zero when `o` is the longer one.
  constexpr Duration saturating_sub(Duration o) const {
    if (*this <= o) return {};
    if (nanos >= o.nanos) return Duration(secs - o.secs, nanos - o.nanos);
    return Duration(secs - o.secs - 1, nanos + kNanosPerSec - o.nanos);
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

}  // namespace oriel_core
