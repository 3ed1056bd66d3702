#pragma once

// The logger of one target, sharing the sinks of the process's default logger.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace oriel_signal::detail {

inline std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto made = spdlog::default_logger()->clone(target);
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    if (auto raced = spdlog::get(target)) return raced;
  }
  return made;
}

}  // namespace oriel_signal::detail
