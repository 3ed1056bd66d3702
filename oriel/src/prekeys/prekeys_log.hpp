#pragma once

// The log target of the pre-key upload, fetch and digest routines.

#include <memory>

#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel::prekeys::detail {

inline const std::shared_ptr<spdlog::logger>& prekeys_log() {
  static const auto logger = oriel_core::log::logger("oriel::prekeys");
  return logger;
}

}  // namespace oriel::prekeys::detail
