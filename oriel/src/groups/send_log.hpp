#pragma once

// The log target of the group sends.

#include "oriel_core/log.hpp"

namespace oriel::groups {

inline auto send_log() { return oriel_core::log::logger("oriel::send"); }

}  // namespace oriel::groups
