// Schema versions: databases made before versions take every step on open and keep their
// rows, a failing step changes nothing, and an up-to-date file is left alone.
#include "storage/migrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/schema.h"
#include "storage/store.h"
#include "tests/storage/temp_dir.h"

namespace sondaline {
namespace {

using testing_support::TempDirTest;

// Fixed clock given to the store, so message ages and retention purges are deterministic.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;

class MigrationTest : public TempDirTest {
 protected:
  // A database as the build before versions left it: the first schema, user_version 0,
  // seeded settings and some rows of every kind.
  void makeOldDatabase(const std::string& file, const std::string& retentionRow) {
    // A raw Database, not Store, so no migration runs and user_version stays 0.
    Database raw;
    ASSERT_TRUE(raw.open(file));
    // The failing-step test can add a tallies table on top of this schema, so schemaText holds no
    // such table.
    ASSERT_TRUE(raw.exec(schemaText));
    ASSERT_TRUE(
        raw.exec("INSERT INTO settings (key, value) VALUES ('name', 'Old Server'), ('motd', 'hi');"
                 "INSERT INTO channels (name, created) VALUES ('Lobby', 1), ('Games', 2);"
                 "INSERT INTO users (uid, name, is_admin, last_seen) VALUES "
                 "  ('u1', 'Ann', 1, 10), ('u2', 'Bob', 0, 30), ('u3', 'Cat', 0, 20);"
                 "INSERT INTO bans (uid, reason) VALUES ('u9', 'spam');"));
    const std::string messages = formatMessages();
    ASSERT_TRUE(raw.exec(messages));
    // An empty retentionRow leaves the setting absent, to test how a missing row is carried over.
    if (!retentionRow.empty()) {
      ASSERT_TRUE(raw.exec("INSERT INTO settings (key, value) VALUES ('chat_retention_days', '" +
                           retentionRow + "')"));
    }
  }

  // Five messages: two ten days old and three one day old, across scopes 1 to 3, so a five-day
  // purge later removes exactly two.
  static std::string formatMessages() {
    const std::string old = std::to_string(kNow - 10 * kDay);
    const std::string recent = std::to_string(kNow - kDay);
    return "INSERT INTO messages (scope, channel_id, conversation, body, created) VALUES "
           "(2, 1, '', 'channel one', " +
           old + "), (3, 0, '', 'server one', " + old +
           "),"
           "(1, 0, 'u1\x1fu2', 'private one', " +
           recent + "), (3, 0, '', 'server two', " + recent + "), (2, 1, '', 'channel two', " +
           recent + ")";
  }

  // Everything a migration could change, as text: schema, version and rows.
  static std::string snapshot(const std::string& file) {
    Database raw;
    EXPECT_TRUE(raw.open(file));
    std::string text = "version " + std::to_string(raw.queryInt("PRAGMA user_version", -1));
    // Schema text from sqlite_master and every table's rows in a fixed order, so equal snapshots
    // mean nothing changed.
    const std::vector<std::string> queries = {
        "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY name",
        "SELECT key || '=' || value FROM settings ORDER BY key",
        "SELECT id || ' ' || uid || ' ' || is_admin FROM users ORDER BY id",
        "SELECT id || ' ' || scope || ' ' || body FROM messages ORDER BY id",
        "SELECT id || ' ' || name FROM channels ORDER BY id",
        "SELECT id || ' ' || uid FROM bans ORDER BY id",
    };
    for (const std::string& sql : queries) {
      Statement s = raw.prepare(sql);
      while (s.step()) text += "\n" + s.columnText(0);
      // A statement that fails partway would quietly shorten the text, so each one is checked for
      // failure.
      EXPECT_FALSE(s.failed()) << sql;
    }
    return text;
  }

  static std::string schemaOf(const std::string& file) {
    Database raw;
    EXPECT_TRUE(raw.open(file));
    std::string text;
    Statement s = raw.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    while (s.step()) text += s.columnText(0) + "\n";
    return text;
  }

  static std::vector<std::string> bodies(const StoreResult<std::vector<MessageRecord>>& page) {
    std::vector<std::string> result;
    for (const MessageRecord& message : *page) result.push_back(message.body);
    return result;
  }

  // The lambda pins the store's clock to kNow.
  Store store_{[] { return kNow; }};
};

TEST_F(MigrationTest, DatabaseMadeBeforeVersionsTakesEveryStepAndKeepsItsRows) {
  const std::string file = path("old.db");
  makeOldDatabase(file, "0");
  ASSERT_TRUE(store_.open(file));

  // All steps from version 0 to 3 run in one open, logged once at INFO with the file path.
  EXPECT_NE(logText().find("[INFO ] [store] " + file + " updated from schema version 0 to 3\n"),
            std::string::npos)
      << logText();
  {
    Store fresh;
    ASSERT_TRUE(fresh.open(path("new.db")));
  }
  // The migrated schema must match, text for text, that of a file Store creates fresh.
  EXPECT_EQ(schemaOf(file), schemaOf(path("new.db")));

  EXPECT_EQ(store_.getSetting(settings::kName), "Old Server");
  EXPECT_EQ(store_.getSetting(settings::kChatRetentionDays), "0");  // keeps "forever"
  EXPECT_EQ(store_.countUsers(), 3);
  EXPECT_EQ(store_.countAdmins(), 1);
  EXPECT_EQ(store_.countMessages(), 5);
  EXPECT_EQ(bodies(store_.serverHistory(10, 0)),
            (std::vector<std::string>{"server one", "server two"}));
  EXPECT_EQ(bodies(store_.channelHistory(1, 10, 0)),
            (std::vector<std::string>{"channel one", "channel two"}));
  EXPECT_EQ(bodies(store_.privateHistory("u1\x1fu2", 10, 0)),
            (std::vector<std::string>{"private one"}));
  EXPECT_EQ(store_.listAdmins().at(0).uid, "u1");
  std::vector<std::string> recent;
  for (const UserRecord& user : store_.recentUsers(10)) recent.push_back(user.uid);
  // Ordered by last_seen descending: 30, 20, 10.
  EXPECT_EQ(recent, (std::vector<std::string>{"u2", "u3", "u1"}));
  EXPECT_EQ((*store_.listBans()).size(), 1u);
  EXPECT_EQ((*store_.listChannels()).size(), 2u);  // no extra lobby

  // The tallies started from the existing rows and follow every change after.
  MessageRecord message;
  message.scope = ScopeServer;
  message.body = "after";
  // addMessage returns a positive id on success.
  ASSERT_GT(store_.addMessage(message), 0);
  (void)store_.recordSignIn("u4", "Dan", "10.0.0.4");
  EXPECT_EQ(store_.countMessages(), 6);
  EXPECT_EQ(store_.countUsers(), 4);
  // Counts go 6 after the insert, 4 after the purge, and then 3 once channel 1 loses its one
  // remaining recent message.
  ASSERT_TRUE(store_.purgeMessages(5));  // the two ten-day-old ones
  EXPECT_EQ(store_.countMessages(), 4);
  ASSERT_TRUE(store_.deleteChannelMessages(1));
  EXPECT_EQ(store_.countMessages(), 3);

  // A second open runs no step: a tally set by hand survives it.
  store_.close();
  {
    Database raw;
    ASSERT_TRUE(raw.open(file));
    // If any step ran on the second open, this hand-set tally could change; reading 999 back shows
    // none ran.
    ASSERT_TRUE(raw.exec("UPDATE tallies SET count = 999 WHERE name = 'messages'"));
  }
  const std::string before = snapshot(file);
  const size_t logSize = logText().size();
  ASSERT_TRUE(store_.open(file));
  EXPECT_EQ(store_.countMessages(), 999);
  // An open of an up-to-date file writes nothing to the log.
  EXPECT_EQ(logText().substr(logSize), "");
  store_.close();
  EXPECT_EQ(snapshot(file), before);
}

// Only a new database starts with a bounded retention; an older one keeps what it had,
// and a missing row there still means "keep forever".
TEST_F(MigrationTest, RetentionDefaultAppliesToNewDatabasesOnly) {
  struct Case {
    std::string storedBefore;  // empty: no row
    std::string expected;
  };
  // A stored 0 or 7 is kept, and a missing row reads as 0.
  const std::vector<Case> cases = {{"0", "0"}, {"7", "7"}, {"", "0"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string file = path("old" + std::to_string(i) + ".db");
    makeOldDatabase(file, cases[i].storedBefore);
    ASSERT_TRUE(store_.open(file));
    EXPECT_EQ(store_.getSetting(settings::kChatRetentionDays), cases[i].expected)
        << "stored before: '" << cases[i].storedBefore << "'";
    store_.close();
  }
  ASSERT_TRUE(store_.open(path("new.db")));
  // Only a newly created file gets the 30-day default.
  EXPECT_EQ(store_.getInt(settings::kChatRetentionDays), 30);
  // Once there, the operator's value stands, and a deleted row reads as "keep forever".
  ASSERT_TRUE(store_.setInt("chat_retention_days", 3));
  store_.close();
  ASSERT_TRUE(store_.open(path("new.db")));
  EXPECT_EQ(store_.getInt(settings::kChatRetentionDays), 3);
}

TEST_F(MigrationTest, FailingStepLeavesTheFileAsItWasAndOpenFails) {
  const std::string file = path("old.db");
  makeOldDatabase(file, "0");
  {
    // An object in the way of step 2, which first creates four indexes.
    Database raw;
    ASSERT_TRUE(raw.open(file));
    ASSERT_TRUE(raw.exec("CREATE TABLE tallies (x)"));
  }
  // The snapshot includes the blocking table, for comparison after the failed open.
  const std::string before = snapshot(file);

  // The open fails, and the log names the failing step and SQLite's message.
  EXPECT_FALSE(store_.open(file));
  EXPECT_NE(logText().find("[ERROR] [store] cannot use " + file +
                           ": schema update from version 0 to 3 failed: step 2: table tallies "
                           "already exists; the file is unchanged\n"),
            std::string::npos)
      << logText();
  // close is called after the failed open, before the file is read again.
  store_.close();
  EXPECT_EQ(snapshot(file), before);

  {
    Database raw;
    ASSERT_TRUE(raw.open(file));
    ASSERT_TRUE(raw.exec("DROP TABLE tallies"));
  }
  // Once the blocker is gone, the same file migrates and keeps its five messages.
  ASSERT_TRUE(store_.open(file));
  EXPECT_EQ(store_.countMessages(), 5);
}

TEST_F(MigrationTest, NewerSchemaIsRefusedUntouched) {
  const std::string file = path("newer.db");
  ASSERT_TRUE(store_.open(file));
  store_.close();
  {
    Database raw;
    ASSERT_TRUE(raw.open(file));
    // One version above the range this build knows.
    ASSERT_TRUE(raw.exec("PRAGMA user_version = 4"));
  }
  const std::string before = snapshot(file);
  // Refused before any step runs, with the known range in the message.
  EXPECT_FALSE(store_.open(file));
  EXPECT_NE(logText().find("[ERROR] [store] cannot use " + file +
                           ": schema version 4 is not one this build knows (0 to 3)\n"),
            std::string::npos)
      << logText();
  store_.close();
  EXPECT_EQ(snapshot(file), before);
}

// The runner on steps of its own: which steps run for a given starting version, and
// that a later failing step takes the earlier ones of the same run back with it.
TEST_F(MigrationTest, StepsAboveTheFileVersionRunInOrderAsOneTransaction) {
  // Each step pairs a target version with its SQL; the runner applies those above the file's
  // user_version in order and leaves user_version at the last one applied.
  const std::vector<Migration> steps = {
      {1, "CREATE TABLE ran (step TEXT)"},
      {2, "INSERT INTO ran VALUES ('2')"},
      {3, "INSERT INTO ran VALUES ('3')"},
  };
  const auto ranSteps = [](Database& db) {
    std::string text;
    Statement s = db.prepare("SELECT group_concat(step, ' ') FROM ran");
    if (s.step()) text = s.columnText(0);
    return text + " @" + std::to_string(db.queryInt("PRAGMA user_version", -1));
  };

  Database fresh;
  ASSERT_TRUE(fresh.open(path("fresh.db")));
  // On a fresh file every step runs and then the third argument does, so the table reads 2, 3,
  // first and the version ends at 3.
  MigrationOutcome outcome = migrateSchema(fresh, steps, "INSERT INTO ran VALUES ('first')");
  EXPECT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.created);
  EXPECT_EQ(ranSteps(fresh), "2 3 first @3");

  Database partial;
  ASSERT_TRUE(partial.open(path("partial.db")));
  ASSERT_TRUE(partial.exec("CREATE TABLE ran (step TEXT); PRAGMA user_version = 2"));
  // A file at version 2 runs only step 3, and the third argument's SQL is not run because created
  // is false.
  outcome = migrateSchema(partial, steps, "INSERT INTO ran VALUES ('first')");
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.created);
  EXPECT_EQ(outcome.fromVersion, 2);
  EXPECT_EQ(outcome.toVersion, 3);
  EXPECT_EQ(ranSteps(partial), "3 @3");
  // Running at version 3 applies nothing.
  outcome = migrateSchema(partial, steps);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(ranSteps(partial), "3 @3");

  std::vector<Migration> failing = steps;
  failing.push_back({4, "INSERT INTO ran VALUES ('4')"});
  failing.push_back({5, "INSERT INTO missing VALUES (1)"});
  // Step 4 succeeds and step 5 fails; both roll back together, so "4" never appears and the
  // version stays 3.
  outcome = migrateSchema(partial, failing);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.toVersion, 3);
  EXPECT_EQ(outcome.error,
            "schema update from version 3 to 5 failed: step 5: no such table: missing; the file "
            "is unchanged");
  EXPECT_EQ(ranSteps(partial), "3 @3");
}

}  // namespace
}  // namespace sondaline
