#pragma once

// The log target of the retry handling, and JIDs as they appear in its lines.

#include <string>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::retry {

inline auto retry_log() { return oriel_core::log::logger("oriel::retry"); }
inline std::string observed(const oriel_binary::Jid& jid) { return oriel_binary::ObservedJid{jid}.to_string(); }

}  // namespace oriel::retry
