#pragma once

// Captures what one log target writes while the capture lives (tests only).

#include <algorithm>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "oriel_core/log.hpp"

namespace oriel::testing {

// The one sink a capture adds to a logger, for the logger's life: it hands each line to
// the captures of the moment, if any. The logger's sink list is changed once, when its
// first capture starts; later captures only swap what the tap feeds, under its own lock,
// so a thread logging meanwhile never sees the list move.
class CaptureTap final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The tap of `logger`, added on its first use.
  static std::shared_ptr<CaptureTap> of(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex m;
    static std::map<spdlog::logger*, std::shared_ptr<CaptureTap>> taps;
    std::lock_guard lock(m);
    auto& tap = taps[logger.get()];
    if (!tap) {
      tap = std::make_shared<CaptureTap>();
      logger->sinks().push_back(tap);
    }
    return tap;
  }
  void add(std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> into) {
    std::lock_guard lock(mutex_);
    into_.push_back(std::move(into));
  }
  void remove(const std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>& into) {
    std::lock_guard lock(mutex_);
    std::erase(into_, into);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (const auto& s : into_) s->log(msg);
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt>> into_;
};

class LogCapture {
 public:
  // Raises `target` to `level` and records its lines formatted with `pattern` (spdlog's
  // pattern syntax: "%l %v" is the level and the message) until destroyed.
  explicit LogCapture(const std::string& target, spdlog::level::level_enum level = spdlog::level::debug,
                      const std::string& pattern = "%l %v")
      : logger_(oriel_core::log::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern(pattern);
    tap_ = CaptureTap::of(logger_);
    tap_->add(sink_);
    old_level_ = logger_->level();
    logger_->set_level(level);
  }
  ~LogCapture() {
    tap_->remove(sink_);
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
  std::shared_ptr<CaptureTap> tap_;
  spdlog::level::level_enum old_level_;
};

}  // namespace oriel::testing
