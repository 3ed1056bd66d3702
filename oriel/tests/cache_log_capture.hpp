#pragma once

// Captures what one log target writes while the capture lives.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "oriel_core/log.hpp"

namespace cache_test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& target, spdlog::level::level_enum level = spdlog::level::debug)
      : logger_(oriel_core::log::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    old_level_ = logger_->level();
    logger_->set_level(level);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(old_level_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace cache_test
