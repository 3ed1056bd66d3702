// The fuzz targets' logging: every level on, into a sink that drops it, so that the log
// lines' formatting runs on the fuzzed values too without writing anything.
#pragma once

#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace oriel::fuzz {

// Call before anything logs: loggers take the default logger's sinks and level when first
// asked for.
inline void log_to_nothing() {
  auto quiet = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::trace);
  spdlog::set_default_logger(quiet);
}

}  // namespace oriel::fuzz
