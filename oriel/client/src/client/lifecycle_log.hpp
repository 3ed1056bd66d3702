#pragma once

// The log target of the connection lifecycle.

#include <memory>

#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel::client {

inline std::shared_ptr<spdlog::logger> lifecycle_log() { return oriel_core::log::logger("oriel::client::lifecycle"); }

}  // namespace oriel::client
