#pragma once

// Captures what one log target writes while the capture lives (tests only).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "oriel_core/log.hpp"

namespace oriel::testing {

class LogCapture {
 public:
  // Raises `target` to `level` and records its lines formatted with `pattern` (spdlog's
  // pattern syntax: "%l %v" is the level and the message) until destroyed.
  explicit LogCapture(const std::string& target, spdlog::level::level_enum level = spdlog::level::debug,
                      const std::string& pattern = "%l %v")
      : logger_(oriel_core::log::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern(pattern);
    old_level_ = logger_->level();
    logger_->set_level(level);
    logger_->sinks().push_back(sink_);
  }
  // The sink stays in the logger, silenced: other threads may still be logging through
  // it, and spdlog's sink list may not be changed under them.
  ~LogCapture() {
    sink_->set_level(spdlog::level::off);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far (the last 256), without line ends.
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace oriel::testing
