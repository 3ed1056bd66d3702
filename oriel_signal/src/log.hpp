#pragma once

// This package logs through the shared facade.

#include <spdlog/spdlog.h>

#include "oriel_core/log.hpp"

namespace oriel_signal::detail {

using oriel_core::log::logger;

}  // namespace oriel_signal::detail
