#pragma once

// A JID as it appears in the presence log lines.

#include <string>

#include "oriel_binary/jid_forms.hpp"

namespace oriel::presence {

inline std::string observed(const oriel_binary::Jid& jid) { return oriel_binary::ObservedJid{jid}.to_string(); }

}  // namespace oriel::presence
