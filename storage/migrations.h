#pragma once

#include <span>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace sondaline {

// One schema change. The file's "PRAGMA user_version" is the version of the last step
// it has taken; a file that never took one (a new file, or one made before versions)
// is at 0.
struct Migration {
  int version;           // user_version once this step has run; ascending, from 1
  std::string_view sql;  // one or more statements for Database::exec
};

// The steps that make this build's schema, in order. Steps are never edited once
// released: a change is a new step at the end.
[[nodiscard]] std::span<const Migration> schemaMigrations();

// What a new database starts with where it differs from what an older database implies
// by a missing row (for example a bounded chat retention). Runs in the migration's
// transaction, only for a file that held no table before.
extern const std::string_view newDatabaseSql;

struct MigrationOutcome {
  bool ok = false;
  int fromVersion = 0;   // the file's version before; -1 when it could not be read
  int toVersion = 0;     // the version the file has now (fromVersion when nothing ran)
  bool created = false;  // the file held no table: the steps made a new database
  // Why it failed: the step's version and SQLite's message. Empty on success.
  std::string error;
};

// Brings an open database to the last step's version. Nothing is written when the file
// is already there. Otherwise every step above the file's version runs, then
// `firstRunSql` when the file held no table, then the new user_version is set, all in
// one IMMEDIATE transaction: a failing step rolls everything back and leaves the file as
// it was. A file newer than the last step is refused untouched (this build does not know
// what the later steps mean). Failures of single statements are logged by the Database;
// the caller logs the outcome with the file name.
[[nodiscard]] MigrationOutcome migrateSchema(Database& db, std::span<const Migration> steps,
                                             std::string_view firstRunSql = {});

}  // namespace sondaline
