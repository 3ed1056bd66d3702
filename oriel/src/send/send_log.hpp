#pragma once

// The log target of the send paths, and JIDs as they appear in its lines.

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "oriel_binary/jid_forms.hpp"
#include "oriel_core/log.hpp"

namespace oriel::send {

inline std::shared_ptr<spdlog::logger> send_log() { return oriel_core::log::logger("oriel::send"); }
inline std::string shown(const oriel_binary::Jid& jid) { return oriel_binary::ObservedJid{jid}.to_string(); }

}  // namespace oriel::send
