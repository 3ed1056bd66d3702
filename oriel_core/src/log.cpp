#include "oriel_core/log.hpp"

#include <spdlog/spdlog.h>

namespace oriel_core::log {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto made = spdlog::default_logger()->clone(target);
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first: use that one.
    if (auto raced = spdlog::get(target)) return raced;
  }
  return made;
}

}  // namespace oriel_core::log
