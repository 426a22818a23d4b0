#include "storage/migrations.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "storage/schema.h"
#include "storage/settings.h"

namespace sondaline {

namespace {

// Every request a client or the console can repeat costs O(log n) or O(page) at millions
// of rows:
// - Server-wide history walks idx_msg_scope newest first instead of sorting every
//   server-wide message; channel and private history already had their indexes.
// - The hourly purge finds expired messages through idx_msg_created.
// - The admin count and list read only the admins' entries of idx_users_admin (admins
//   are made by operators and admins, never by strangers); the console's recent users
//   read idx_users_seen from the newest end.
// - The user and message counts come from tallies, kept by triggers in the same
//   transaction as each insert or delete, whoever makes it (the sqlite3 tool too). A
//   conflict resolved by REPLACE deletes a row without firing the delete trigger, so such
//   a hand edit leaves the tally one too high; the counts are only shown, never decide.
constexpr std::string_view kIndexesAndTallies = R"sql(
CREATE INDEX idx_msg_scope ON messages (scope, id);
CREATE INDEX idx_msg_created ON messages (created);
CREATE INDEX idx_users_admin ON users (is_admin, last_seen);
CREATE INDEX idx_users_seen ON users (last_seen);
CREATE TABLE tallies (
  name TEXT PRIMARY KEY,
  count INTEGER NOT NULL
);
INSERT INTO tallies (name, count) SELECT 'users', COUNT(*) FROM users;
INSERT INTO tallies (name, count) SELECT 'messages', COUNT(*) FROM messages;
CREATE TRIGGER tally_users_added AFTER INSERT ON users BEGIN
  UPDATE tallies SET count = count + 1 WHERE name = 'users';
END;
CREATE TRIGGER tally_users_removed AFTER DELETE ON users BEGIN
  UPDATE tallies SET count = count - 1 WHERE name = 'users';
END;
CREATE TRIGGER tally_messages_added AFTER INSERT ON messages BEGIN
  UPDATE tallies SET count = count + 1 WHERE name = 'messages';
END;
CREATE TRIGGER tally_messages_removed AFTER DELETE ON messages BEGIN
  UPDATE tallies SET count = count - 1 WHERE name = 'messages';
END;
)sql";

// The unique-name rule of sign-in looks up stored users by name, case ignored, up to a
// hundred times per sign-in.
constexpr std::string_view kUserNameIndex = R"sql(
CREATE INDEX idx_users_name ON users (name COLLATE NOCASE);
)sql";

const std::array<Migration, 3> kMigrations = {{
    // The schema every database had before versions; IF NOT EXISTS throughout, so a
    // database made by it takes this step without a change.
    {1, schemaText},
    {2, kIndexesAndTallies},
    {3, kUserNameIndex},
}};

// Column 0 of the first row; nothing when the read failed or gave no row.
std::optional<int64_t> readInt(Database& db, std::string_view sql) {
  Statement statement = db.prepare(sql);
  if (!statement.step()) return std::nullopt;
  return statement.columnInt(0);
}

}  // namespace

// Only the retention differs: older databases keep "keep forever", which is what their
// missing row still means.
const std::string_view newDatabaseSql =
    "INSERT OR IGNORE INTO settings (key, value) VALUES ('chat_retention_days', '30')";
static_assert(settings::kChatRetentionDays.key == "chat_retention_days");
static_assert(settings::kNewDatabaseRetentionDays == "30");

std::span<const Migration> schemaMigrations() {
  return kMigrations;
}

MigrationOutcome migrateSchema(Database& db, std::span<const Migration> steps,
                               std::string_view firstRunSql) {
  MigrationOutcome outcome;
  const int latest = steps.empty() ? 0 : steps.back().version;
  const std::optional<int64_t> before = readInt(db, "PRAGMA user_version");
  if (!before) {
    outcome.fromVersion = -1;
    outcome.error = db.lastError();  // "file is not a database" says it all
    return outcome;
  }
  outcome.fromVersion = static_cast<int>(*before);
  outcome.toVersion = outcome.fromVersion;
  if (*before == latest) {
    outcome.ok = true;
    return outcome;
  }
  if (*before > latest || *before < 0) {
    outcome.error = formatText("schema version %lld is not one this build knows (0 to %d)",
                               static_cast<long long>(*before), latest);
    return outcome;
  }

  if (!db.exec("BEGIN IMMEDIATE")) {
    outcome.error = formatText("cannot start the schema update from version %d to %d: %s",
                               outcome.fromVersion, latest, db.lastError().c_str());
    return outcome;
  }
  const auto fail = [&](const std::string& what) {
    (void)db.exec("ROLLBACK");
    outcome.toVersion = outcome.fromVersion;
    outcome.error =
        formatText("schema update from version %d to %d failed: %s; the file is unchanged",
                   outcome.fromVersion, latest, what.c_str());
    return outcome;
  };
  // Another process may have migrated the file between the first read and the lock.
  const std::optional<int64_t> locked = readInt(db, "PRAGMA user_version");
  if (!locked) return fail("reading the version: " + db.lastError());
  outcome.fromVersion = static_cast<int>(*locked);
  if (*locked == latest) {
    (void)db.exec("ROLLBACK");
    outcome.ok = true;
    outcome.toVersion = latest;
    return outcome;
  }
  if (*locked > latest || *locked < 0)
    return fail("the file now has a version this build does not know");
  const std::optional<int64_t> objects = readInt(db, "SELECT COUNT(*) FROM sqlite_master");
  if (!objects) return fail("reading the schema: " + db.lastError());
  const bool fresh = *locked == 0 && *objects == 0;

  for (const Migration& step : steps) {
    if (step.version <= *locked) continue;
    if (!db.exec(std::string(step.sql))) {
      return fail(formatText("step %d: %s", step.version, db.lastError().c_str()));
    }
  }
  if (fresh && !firstRunSql.empty() && !db.exec(std::string(firstRunSql))) {
    return fail("new database defaults: " + db.lastError());
  }
  // The pragma takes no parameter; the version is our own number.
  if (!db.exec(formatText("PRAGMA user_version = %d", latest))) {
    return fail("setting the version: " + db.lastError());
  }
  if (!db.exec("COMMIT")) return fail("commit: " + db.lastError());
  outcome.ok = true;
  outcome.toVersion = latest;
  outcome.created = fresh;
  return outcome;
}

}  // namespace sondaline
