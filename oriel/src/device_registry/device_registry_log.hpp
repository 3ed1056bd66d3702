#pragma once

// The log targets of the device registry and of its device-list queries.

#include <memory>

#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel::device_registry {

inline std::shared_ptr<spdlog::logger> registry_log() {
  return oriel_core::log::logger("oriel::client::device_registry");
}
inline std::shared_ptr<spdlog::logger> usync_log() { return oriel_core::log::logger("oriel::usync"); }

}  // namespace oriel::device_registry
