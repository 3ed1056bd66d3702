#include "oriel_core/log.hpp"

#include <spdlog/spdlog.h>

namespace oriel_core::log {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto made = spdlog::default_logger()->clone(target);
  // Room for one more sink before any thread logs through it: a sink added later (a
  // test's log capture) then never moves the list under a logging thread.
  made->sinks().reserve(made->sinks().size() + 1);
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first: use that one.
    if (auto raced = spdlog::get(target)) return raced;
  }
  return made;
}

void RepeatedLine::log(spdlog::level::level_enum level, std::string line) {
  std::lock_guard lock(m_);
  if (line_ && *line_ == line && level_ == level) {
    ++count_;
    return;
  }
  flush_locked();
  logger(target_)->log(level, "{}", line);
  line_ = std::move(line);
  level_ = level;
  count_ = 1;
}

void RepeatedLine::flush() {
  std::lock_guard lock(m_);
  flush_locked();
}

void RepeatedLine::flush_locked() {
  if (line_ && count_ > 1) logger(target_)->log(level_, "{} ({} times in a row)", *line_, count_);
  line_.reset();
  count_ = 0;
}

}  // namespace oriel_core::log
