#pragma once

// The parts of the session database's layout that readers beside the store use: the local
// verbs read the file with SQLite alone, and this header links nothing (target
// oriel_sqlite_storage_schema), so the store and they share one copy.

#include <string>
#include <string_view>
#include <vector>

namespace oriel_sqlite_storage {

// The table that records each applied migration's version.
inline constexpr std::string_view kMigrationTable = "__oriel_schema_migrations";

// The version of the migration that owes the initial app-state sync to the sessions linked
// before it: a linked database that has not recorded it was linked by an earlier build.
inline constexpr std::string_view kBootstrapOwedToEarlierLinksVersion = "20261230090000";

// The device record's refused collections as its column holds them: wire names joined by
// commas (no wire name holds one).
inline std::string join_refused_collections(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}
// The names of such a column; empty names are left out.
inline std::vector<std::string> split_refused_collections(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (auto name = text.substr(0, comma); !name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace oriel_sqlite_storage
