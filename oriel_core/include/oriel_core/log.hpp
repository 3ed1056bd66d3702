#pragma once

// The logging facade every package logs through: one spdlog logger per target (a module
// path such as "oriel_signal::protocol::session"), sharing the sinks and level of the
// process's default logger at the time it is first asked for. A program routes all output
// by configuring the default logger before it logs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "oriel_core/text/format_instances.hpp"

namespace oriel_core::log {

std::shared_ptr<spdlog::logger> logger(const std::string& target);

// Collapses a run of identical lines (a retry that fails the same way again): the first is
// logged, the repeats are only counted; when another line comes or flush() is called, a run
// longer than one is logged once more as "{line} ({n} times in a row)". Thread-safe.
class RepeatedLine {
 public:
  explicit RepeatedLine(std::string target) : target_(std::move(target)) {}
  void log(spdlog::level::level_enum level, std::string line);
  // Ends the current run (the cause changed, or its owner stops).
  void flush();

 private:
  void flush_locked();

  std::string target_;
  std::mutex m_;
  std::optional<std::string> line_;
  spdlog::level::level_enum level_ = spdlog::level::info;
  std::uint64_t count_ = 0;
};

}  // namespace oriel_core::log
