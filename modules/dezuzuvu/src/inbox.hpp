#pragma once
// Two views of a web identity's message database: `inbox`, the fleet's intake of new
// allow-listed messages behind a dispatch cursor, and `recent`, the last N messages.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "verb_result.hpp"

namespace dezuzuvu {

// LID user part -> phone-number user part, from the session database's lid_pn_mapping
// table, opened read-only. Empty when the file, the table or the columns are missing.
std::map<std::string, std::string> lid_numbers(std::string_view identity_name);

// The stored cursor text as a rowid: a signed 64-bit decimal (optional sign), else 0.
std::int64_t parse_cursor(std::string_view text);

// The count of `recent`: an optional '+' and decimal digits fitting 64 unsigned bits.
std::optional<std::uint64_t> parse_count(std::string_view text);

// inbox [--as <name>] [--json] [--peek]
VerbResult inbox_verb(const Args& args);

// recent [<count>] [--as <name>] [--all] [--allowed] [--json]
VerbResult recent_verb(const Args& args);

}  // namespace dezuzuvu
