#pragma once

// The log target of the bot service and its callback bus.

#include <memory>

#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel::bot {

inline const std::shared_ptr<spdlog::logger>& bot_log() {
  static const auto logger = oriel_core::log::logger("oriel::bot");
  return logger;
}

}  // namespace oriel::bot
