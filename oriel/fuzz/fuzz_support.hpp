// Shared by the client's fuzz targets: property checks that abort, so libFuzzer records the
// input as a crash, and logging that formats every line but writes nothing.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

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

}  // namespace oriel::fuzz
