#pragma once

// The schema of the session database as an ordered list of migrations, and the rule that
// applies the ones a database has not recorded yet. Applied versions are recorded in the
// bookkeeping table `kMigrationTable` (session_schema.hpp).
//
// Threads: run on one connection that nothing else uses meanwhile.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "oriel_core/error.hpp"
#include "oriel_sqlite_storage/session_schema.hpp"

namespace oriel_sqlite_storage {

struct Migration {
  std::string_view name;
  std::string_view up;
  std::string_view down;
  bool run_in_transaction = true;
  // The name up to its first '_', with every '-' removed.
  std::string version() const;
};

// The migrations, oldest first.
std::span<const Migration> schema_migrations();

// "migration {name} failed: {database message}", or the bookkeeping failure.
class MigrationError : public oriel_core::Error {
 public:
  using Error::Error;
};

// Applies every migration of `migrations` whose version is not recorded, sorted by
// version text, each in its own transaction with its bookkeeping row. Stops at the first
// failure; the ones before it stay applied.
std::expected<void, MigrationError> run_pending_migrations(SQLite::Database& db, std::span<const Migration> migrations);

}  // namespace oriel_sqlite_storage
