#pragma once
// The allow-list: the phone numbers that may command the fleet, kept as digit strings in
// config/dezuzuvu-allow.json and compared by their last nine digits. Empty means nobody.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "verb_result.hpp"

namespace dezuzuvu {

using AllowList = std::vector<std::string>;

// fleet_home()/config/dezuzuvu-allow.json.
std::filesystem::path allowlist_path();

// Parses the file's text: a JSON array of strings, each reduced to its digits, entries
// without digits dropped. Error: the reader's message.
std::expected<AllowList, std::string> parse_allowlist(std::string_view text);

// The file's written form, final line break included.
std::string serialise_allowlist(const AllowList& list);

// The list from its file: empty when missing or unreadable, empty with a warning when it
// does not parse. `problem`, when given, receives why an existing file was not usable.
AllowList allowlist(std::string* problem = nullptr);

// Writes the list through a temporary file and a rename.
std::expected<void, std::string> write_allowlist(const std::filesystem::path& path,
                                                 const AllowList& list);

// True when the sender's digits end in the same nine digits as some entry (whole strings
// when shorter). A sender without digits, or an empty list, is never allowed.
bool is_allowed(std::string_view sender, const AllowList& list);

// The `allow` verb: list, add, rm/remove.
VerbResult allow_verb(const Args& args);

}  // namespace dezuzuvu
