#pragma once

// The log target of the app-state sync.

#include "oriel_core/log.hpp"

namespace oriel::app_state {

inline const auto& sync_log() {
  static const auto logger = oriel_core::log::logger("Client/AppState");
  return logger;
}

}  // namespace oriel::app_state
