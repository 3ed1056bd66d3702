// Shared by the client's fuzz targets: property checks that abort, so libFuzzer records the
// input as a crash, logging that formats every line but writes nothing, and the reader of a
// structure-aware target's choices.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace oriel::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A reader never reserves more elements than its input has bytes.
template <class V>
void bounded(const V& v, std::size_t input_size) {
  check(v.capacity() <= input_size);
}

// Every level on, into a sink that drops it, so the log lines' formatting runs on the
// fuzzed values too. Call before anything logs: loggers take the default logger's sinks
// and level when first asked for.
inline void log_to_nothing() {
  auto quiet = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::trace);
  spdlog::set_default_logger(quiet);
}

// Reads the input from the front as a structure-aware target's choices: each call takes the
// bytes it needs, and an exhausted input reads as zeros, so every input makes a whole run
// and the same input always the same one.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> input) : in_(input) {}

  std::uint8_t byte() { return at_ < in_.size() ? in_[at_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  // A choice in [0, n), n at most 256; it always takes one byte, so that a writer of seeds
  // spells every choice.
  std::size_t below(std::size_t n) {
    const std::uint8_t b = byte();
    return n <= 1 ? 0 : b % n;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  // A length byte (modulo max + 1, max below 256), then as many bytes as the input still has.
  std::vector<std::uint8_t> bytes(std::size_t max) {
    const std::size_t n = std::min(below(max + 1), in_.size() - at_);
    std::vector<std::uint8_t> out(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  std::string text(std::size_t max) {
    const auto b = bytes(max);
    return std::string(b.begin(), b.end());
  }
  bool exhausted() const { return at_ >= in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

}  // namespace oriel::fuzz
