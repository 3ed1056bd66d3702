#pragma once

// The log target of the pairing flows.

#include <memory>

#include <spdlog/logger.h>

#include "oriel_core/log.hpp"

namespace oriel::pair {

inline std::shared_ptr<spdlog::logger> pair_log() { return oriel_core::log::logger("oriel::pair"); }

}  // namespace oriel::pair
