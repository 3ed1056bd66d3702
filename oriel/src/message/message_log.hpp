#pragma once

// The log targets shared by the receive pipeline's files.

#include "oriel_core/log.hpp"

namespace oriel::message {

inline auto batch_log() { return oriel_core::log::logger("oriel::message::commit_batch"); }
inline auto receive_log() { return oriel_core::log::logger("oriel::message::receive"); }

}  // namespace oriel::message
