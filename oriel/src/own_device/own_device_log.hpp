#pragma once

// The log target of the account's own special messages.

#include "oriel_core/log.hpp"

namespace oriel::own_device {

inline auto special_log() { return oriel_core::log::logger("oriel::message::special"); }

}  // namespace oriel::own_device
