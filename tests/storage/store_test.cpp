// Opening, schema, first-run defaults, damaged or unusable files, and settings.
#include "storage/store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "storage/database.h"
#include "tests/storage/store_fixture.h"

namespace sondaline {
namespace {

using testing_support::readWholeFile;
using testing_support::StoreTest;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Reads every stored CREATE statement in creation order and compares each one whole. Any change to
// a column, index or trigger, or to their order, must be matched here. sqlite_sequence appears
// because the tables use AUTOINCREMENT, and indexes with NULL sql are filtered out.
TEST_F(StoreTest, CreatesExactlyTheSchema) {
  Database raw;
  ASSERT_TRUE(raw.open(dbPath_));
  std::vector<std::string> schema;
  Statement s = raw.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  while (s.step()) schema.push_back(s.columnText(0));

  const std::vector<std::string> expected = {
      "CREATE TABLE settings (\n"
      "  key TEXT PRIMARY KEY,\n"
      "  value TEXT NOT NULL\n"
      ")",
      "CREATE TABLE users (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  uid TEXT NOT NULL UNIQUE,\n"
      "  name TEXT NOT NULL DEFAULT '',\n"
      "  is_admin INTEGER NOT NULL DEFAULT 0,\n"
      "  first_seen INTEGER NOT NULL DEFAULT 0,\n"
      "  last_seen INTEGER NOT NULL DEFAULT 0,\n"
      "  last_ip TEXT NOT NULL DEFAULT ''\n"
      ")",
      "CREATE TABLE sqlite_sequence(name,seq)",
      "CREATE TABLE user_perms (\n"
      "  user_id INTEGER NOT NULL,\n"
      "  perm INTEGER NOT NULL,\n"
      "  allowed INTEGER NOT NULL,\n"
      "  PRIMARY KEY (user_id, perm)\n"
      ")",
      "CREATE TABLE channels (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  name TEXT NOT NULL UNIQUE,\n"
      "  topic TEXT NOT NULL DEFAULT '',\n"
      "  password TEXT NOT NULL DEFAULT '',\n"
      "  max_users INTEGER NOT NULL DEFAULT 0,\n"
      "  permanent INTEGER NOT NULL DEFAULT 1,\n"
      "  sort INTEGER NOT NULL DEFAULT 0,\n"
      "  created INTEGER NOT NULL DEFAULT 0\n"
      ")",
      "CREATE TABLE messages (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  scope INTEGER NOT NULL,\n"
      "  channel_id INTEGER NOT NULL DEFAULT 0,\n"
      "  conversation TEXT NOT NULL DEFAULT '',\n"
      "  sender_uid TEXT NOT NULL DEFAULT '',\n"
      "  sender_name TEXT NOT NULL DEFAULT '',\n"
      "  target_uid TEXT NOT NULL DEFAULT '',\n"
      "  body TEXT NOT NULL,\n"
      "  created INTEGER NOT NULL DEFAULT 0\n"
      ")",
      "CREATE TABLE bans (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  uid TEXT NOT NULL DEFAULT '',\n"
      "  ip TEXT NOT NULL DEFAULT '',\n"
      "  name TEXT NOT NULL DEFAULT '',\n"
      "  reason TEXT NOT NULL DEFAULT '',\n"
      "  created INTEGER NOT NULL DEFAULT 0,\n"
      "  until INTEGER NOT NULL DEFAULT 0\n"
      ")",
      "CREATE INDEX idx_msg_channel ON messages (scope, channel_id, id)",
      "CREATE INDEX idx_msg_conv ON messages (scope, conversation, id)",
      "CREATE INDEX idx_msg_scope ON messages (scope, id)",
      "CREATE INDEX idx_msg_created ON messages (created)",
      "CREATE INDEX idx_users_admin ON users (is_admin, last_seen)",
      "CREATE INDEX idx_users_seen ON users (last_seen)",
      "CREATE TABLE tallies (\n"
      "  name TEXT PRIMARY KEY,\n"
      "  count INTEGER NOT NULL\n"
      ")",
      "CREATE TRIGGER tally_users_added AFTER INSERT ON users BEGIN\n"
      "  UPDATE tallies SET count = count + 1 WHERE name = 'users';\n"
      "END",
      "CREATE TRIGGER tally_users_removed AFTER DELETE ON users BEGIN\n"
      "  UPDATE tallies SET count = count - 1 WHERE name = 'users';\n"
      "END",
      "CREATE TRIGGER tally_messages_added AFTER INSERT ON messages BEGIN\n"
      "  UPDATE tallies SET count = count + 1 WHERE name = 'messages';\n"
      "END",
      "CREATE TRIGGER tally_messages_removed AFTER DELETE ON messages BEGIN\n"
      "  UPDATE tallies SET count = count - 1 WHERE name = 'messages';\n"
      "END",
      "CREATE INDEX idx_users_name ON users (name COLLATE NOCASE)",
  };
  EXPECT_EQ(schema, expected);
  // A fresh file reports schema version 3 through user_version.
  EXPECT_EQ(raw.queryInt("PRAGMA user_version", -1), 3);
}

TEST_F(StoreTest, FirstOpenSeedsSettingsPermissionDefaultsAndTheLobby) {
  // listSettings returns keys in byte order, so the expected list is sorted the same way.
  const Settings expected = {
      {"auto_update", "1"},
      {"chat_history", "100"},
      {"chat_retention_days", "30"},  // new databases only; see the migration tests
      {"idle_kick_minutes", "0"},
      {"log_joins", "1"},
      {"max_users", "32"},
      {"motd", "Welcome to Sondaline."},
      {"name", "Sondaline Server"},
      {"password", ""},
      {"perm.chat", "1"},
      {"perm.createchannel", "1"},
      {"perm.deletechannel", "0"},
      {"perm.privatechat", "1"},
      {"perm.renamechannel", "0"},
      {"perm.speak", "1"},
      {"require_steam", "1"},
  };
  EXPECT_EQ(store_.listSettings(), expected);

  const std::vector<ChannelRecord> channels = *store_.listChannels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].id, 1);
  EXPECT_EQ(channels[0].name, "Lobby");
  EXPECT_EQ(channels[0].topic, "Say hello");
  EXPECT_EQ(channels[0].password, "");
  EXPECT_EQ(channels[0].max_users, 0);
  EXPECT_TRUE(channels[0].permanent);
  EXPECT_EQ(channels[0].sort, 0);
  EXPECT_EQ(channels[0].created, now_);
  // A clean first run logs nothing at all.
  EXPECT_EQ(logText(), "");
}

TEST_F(StoreTest, ReopeningKeepsValuesRestoresMissingDefaultsAndAddsNoSecondLobby) {
  EXPECT_TRUE(store_.setSetting("max_users", "50"));
  EXPECT_TRUE(store_.setSetting("extra", "kept"));
  ChannelRecord lobby = (*store_.listChannels()).at(0);
  lobby.name = "Games";
  ASSERT_TRUE(store_.updateChannel(lobby));
  store_.close();
  // Two defaults are deleted through another connection while the Store is closed. open() must
  // reinsert only the missing keys and leave changed and extra ones as they are.
  rawExec("DELETE FROM settings WHERE key IN ('motd', 'perm.speak')");

  ASSERT_TRUE(store_.open(dbPath_));
  EXPECT_EQ(store_.getSetting("max_users", ""), "50");
  EXPECT_EQ(store_.getSetting("extra", ""), "kept");
  EXPECT_EQ(store_.getSetting("motd", ""), "Welcome to Sondaline.");
  EXPECT_EQ(store_.getSetting("perm.speak", ""), "1");
  // 16 defaults plus "extra": both deleted keys are back, and nothing is doubled.
  EXPECT_EQ(store_.listSettings().size(), 17u);
  const std::vector<ChannelRecord> channels = *store_.listChannels();
  ASSERT_EQ(channels.size(), 1u);
  // The renamed Lobby still counts as a channel, so no second Lobby is seeded.
  EXPECT_EQ(channels[0].name, "Games");
}

// An emptied channels table gets a new Lobby on open. AUTOINCREMENT remembers that id 1 was used,
// so the new row gets 2.
TEST_F(StoreTest, EmptiedChannelTableGetsAFreshLobbyWithANewId) {
  store_.close();
  rawExec("DELETE FROM channels");
  ASSERT_TRUE(store_.open(dbPath_));
  const std::vector<ChannelRecord> channels = *store_.listChannels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].name, "Lobby");
  EXPECT_EQ(channels[0].id, 2);  // ids are never reused
}

TEST_F(StoreTest, MissingDirectoryFailsWithThePathAndTheReason) {
  Store other;
  const std::string missing = path("nowhere/sondaline.db");
  // open does not create a missing directory; it fails, the Store stays closed, and the log gives
  // the path with SQLite's message.
  EXPECT_FALSE(other.open(missing));
  EXPECT_FALSE(other.isOpen());
  EXPECT_NE(
      logText().find("[ERROR] [store] cannot open " + missing + ": unable to open database file\n"),
      std::string::npos)
      << logText();
}

TEST_F(StoreTest, FileThatIsNotADatabaseIsRefusedAndLeftAsItWas) {
  const std::string notes = path("notes.db");
  std::string content = "These are not database pages.\n";
  // Padded to 8192 bytes of text that starts with no SQLite header.
  content.resize(8192, 'x');
  {
    std::ofstream out(notes, std::ios::binary);
    out << content;
  }
  Store other;
  EXPECT_FALSE(other.open(notes));
  other.close();
  // A refused open must not rewrite or truncate the file; the bytes are compared after close.
  EXPECT_EQ(readWholeFile(notes), content);
  const std::string log = logText();
  // Both the low-level db error and the store's own line with the path are logged.
  EXPECT_NE(log.find("[ERROR] [db] exec failed: file is not a database\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] [store] cannot use " + notes + ": file is not a database\n"),
            std::string::npos)
      << log;
}

// Runs the Store in a child that cannot write to the data directory (as an
// unprivileged user when the tests run as root).
#ifdef _WIN32
// Both need fork(), and the first POSIX owners and modes.
TEST_F(StoreTest, ReadOnlyDataDirectoryIsRefusedAndNothingIsOverwritten) {
  GTEST_SKIP() << "POSIX only: fork, chmod and chown";
}
TEST_F(StoreTest, KilledWriterLeavesAnIntactDatabase) {
  GTEST_SKIP() << "POSIX only: fork";
}
#else
TEST_F(StoreTest, ReadOnlyDataDirectoryIsRefusedAndNothingIsOverwritten) {
  const std::string roDir = path("ro");
  ASSERT_EQ(mkdir(roDir.c_str(), 0755), 0);
  // A database is made in ro before the directory is locked. A child then tries both to open that
  // file and to create a new one beside it.
  const std::string existing = roDir + "/sondaline.db";
  {
    Store seed;
    ASSERT_TRUE(seed.open(existing));
    seed.setSetting("motd", "keep me");
  }
  const std::string before = readWholeFile(existing);
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  // Root ignores file modes, so when running as root the directory and file go to uid 65534. The
  // parent directory is made traversable only (0711) so that user can reach them, and the child
  // switches to it.
  if (root) {
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(chown(roDir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(existing.c_str(), nobody, nobody), 0);
  }
  // 0555 takes away write on the directory, so no new file or journal can be made there.
  ASSERT_EQ(chmod(roDir.c_str(), 0555), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(10);
    Store existingStore;
    Store newStore;
    const int result =
        (existingStore.open(existing) ? 1 : 0) | (newStore.open(roDir + "/new.db") ? 2 : 0);
    // The exit status reports which opens succeeded; 0 means both were refused.
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Write access is restored before any assertion can return early, so the temporary directory can
  // be removed.
  ASSERT_EQ(chmod(roDir.c_str(), 0755), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: existing database opened, 2: new database opened";

  // The existing file is unchanged byte for byte, and a normal reopen still reads its motd.
  EXPECT_EQ(readWholeFile(existing), before);
  const std::string log = logText();
  EXPECT_NE(
      log.find("[ERROR] [store] cannot open " + roDir + "/new.db: unable to open database file\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] [store] cannot use " + existing + ": "), std::string::npos) << log;
  Store reopened;
  ASSERT_TRUE(reopened.open(existing));
  EXPECT_EQ(reopened.getSetting("motd", ""), "keep me");
}

TEST_F(StoreTest, KilledWriterLeavesAnIntactDatabase) {
  // The Store is closed while the child writes and reopened only after the kill.
  store_.close();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Store writer;
    if (!writer.open(dbPath_)) _exit(1);
    MessageRecord message;
    message.scope = ScopeServer;
    message.body = std::string(300, 'm');
    // Each round adds a message and then sets the counter. Exit codes 1 to 4 name the step that
    // failed; a kill is the only expected end.
    for (int i = 1;; ++i) {
      if (writer.addMessage(message) == 0) _exit(2);
      if (!writer.setInt("counter", i)) _exit(4);
      if (i == 200 && write(ready[1], "r", 1) != 1) _exit(3);
    }
  }
  close(ready[1]);
  char byte = 0;
  // Blocks until the child has done 200 rounds, so the counter is already at least 200.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  usleep(100 * 1000);  // let it be in the middle of further writes
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  ASSERT_TRUE(store_.open(dbPath_));
  Database raw;
  ASSERT_TRUE(raw.open(dbPath_));
  Statement check = raw.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  // integrity_check returns the single row "ok" when the file is sound.
  EXPECT_EQ(check.columnText(0), "ok");
  const int64_t counter = store_.getInt("counter", 0);
  EXPECT_GE(counter, 200);
  // Each message committed before its counter, so none of them can be lost.
  EXPECT_GE(store_.countMessages(), counter);
  // The recovered file still takes new writes.
  EXPECT_GT(store_.addMessage(MessageRecord{}), 0);
}
#endif

TEST_F(StoreTest, PrepareFailureInAnOperationLogsTheSqlAndReportsTheFailure) {
  // The table is dropped behind the Store's back. The insert returns 0 and the history read is
  // marked failed.
  rawExec("DROP TABLE messages");
  MessageRecord message;
  message.body = "lost";
  EXPECT_EQ(store_.addMessage(message), 0);
  EXPECT_TRUE(store_.serverHistory(10, 0).failed());
  // countMessages reads the tallies table, which still exists and holds 0 because no message was
  // ever added.
  EXPECT_EQ(store_.countMessages(), 0);
  const std::string log = logText();
  // The log gives the error and then the full statement text, placeholders included.
  EXPECT_NE(log.find("[ERROR] [db] prepare failed: no such table: messages\n"
                     "  sql: SELECT id, scope, channel_id, conversation, sender_uid, sender_name, "
                     "target_uid, body, created FROM messages WHERE scope = 3 ORDER BY id DESC "
                     "LIMIT ?1\n"),
            std::string::npos)
      << log;
}

TEST_F(StoreTest, ClosedStoreReportsFailuresAndGivesDefaultsWhereSafe) {
  store_.close();
  // With the Store closed, setting reads give the caller's default, or the key's built-in one (32
  // for max_users).
  EXPECT_EQ(store_.getSetting("name", "fallback"), "fallback");
  EXPECT_EQ(store_.getInt("max_users", 32), 32);
  EXPECT_EQ(store_.getInt(settings::kMaxUsers), 32);
  // Reads that return data report failed, writes return false or id 0, and countAdmins returns 0.
  EXPECT_TRUE(store_.readSetting(settings::kPassword).failed());
  EXPECT_TRUE(store_.listChannels().failed());
  EXPECT_TRUE(store_.listBans().failed());
  EXPECT_TRUE(store_.userPerms(1).failed());
  const Lookup<UserRecord> user = store_.findUserByUid("u");
  EXPECT_FALSE(user);
  EXPECT_TRUE(user.failed());
  EXPECT_TRUE(store_.findChannelByName("Lobby").failed());
  EXPECT_FALSE(store_.setSetting("name", "x"));
  EXPECT_FALSE(store_.setAdmin(1, true));
  EXPECT_FALSE(store_.expireBans());
  EXPECT_FALSE(store_.purgeMessages(1));
  EXPECT_EQ(store_.recordSignIn("u", "n", "1.2.3.4").id, 0);
  EXPECT_EQ(store_.createChannel(ChannelRecord{}), 0);
  EXPECT_FALSE(store_.removeBan(1));
  EXPECT_EQ(store_.countAdmins(), 0);
}

TEST_F(StoreTest, TypedSettingReadsFallBackToTheDefaultOnlyWithoutALeadingNumber) {
  struct Case {
    std::string stored;
    int64_t intDefault;
    int64_t expectedInt;
    bool boolDefault;
    bool expectedBool;
  };
  // getInt reads a leading number after spaces and ignores the rest ("15min" is 15); without one
  // it gives the default, and a number past the range clamps to INT64_MAX. getBool is false for 0,
  // true for any other leading number, and the default otherwise, so "off" and "no" give their
  // defaults.
  const std::vector<Case> cases = {
      {"abc", 32, 32, true, true},
      {"  40", 32, 40, false, true},
      {"", 32, 32, false, false},
      {"15min", 0, 15, false, true},
      {"-1", 0, -1, false, true},
      {"0", 7, 0, true, false},
      {"off", 0, 0, true, true},
      {"no", 0, 0, false, false},
      {"99999999999999999999", 0, INT64_MAX, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(store_.setSetting("value", c.stored));
    EXPECT_EQ(store_.getInt("value", c.intDefault), c.expectedInt) << '"' << c.stored << '"';
    EXPECT_EQ(store_.getBool("value", c.boolDefault), c.expectedBool) << '"' << c.stored << '"';
  }
  EXPECT_EQ(store_.getSetting("missing", "dflt"), "dflt");
  EXPECT_EQ(store_.getInt("missing", 9), 9);
}

TEST_F(StoreTest, SetSettingReplacesInPlaceAndKeysListInByteOrder) {
  EXPECT_TRUE(store_.setSetting("max_users", "5000"));
  // setInt stores the decimal text, which reads back as "-12".
  EXPECT_TRUE(store_.setInt("idle_kick_minutes", -12));
  EXPECT_TRUE(store_.setSetting("Zeta", "upper case sorts first"));
  EXPECT_EQ(store_.getSetting("max_users", ""), "5000");
  EXPECT_EQ(store_.getSetting("idle_kick_minutes", ""), "-12");
  // Keys are compared byte for byte, so "zeta" does not find "Zeta".
  EXPECT_EQ(store_.getSetting("zeta", "case matters"), "case matters");

  const Settings settings = store_.listSettings();
  // 16 defaults plus "Zeta": max_users was replaced in place rather than added.
  ASSERT_EQ(settings.size(), 17u);
  // Byte order puts the upper-case 'Z' before every lower-case key.
  EXPECT_EQ(settings[0].first, "Zeta");
  EXPECT_EQ(settings[1].first, "auto_update");
  EXPECT_EQ(settings[2].first, "chat_history");
  int maxUsersRows = 0;
  for (const auto& [key, value] : settings) maxUsersRows += key == "max_users" ? 1 : 0;
  EXPECT_EQ(maxUsersRows, 1);
}

TEST_F(StoreTest, OutsideTextIsStoredAsDataNeverAsSql) {
  const std::string hostile = "x'); DROP TABLE settings; --";
  // Key and value are bound as parameters, so the quote and the DROP stay text and the settings
  // table survives.
  EXPECT_TRUE(store_.setSetting(hostile, hostile));
  EXPECT_EQ(store_.getSetting(hostile, ""), hostile);
  EXPECT_EQ(store_.getSetting("name", ""), "Sondaline Server");
}

TEST_F(StoreTest, ReadSettingTellsAMissingRowFromAFailure) {
  EXPECT_TRUE(store_.setSetting("password", "hash"));
  const StoreResult<std::string> stored = store_.readSetting(settings::kPassword);
  ASSERT_FALSE(stored.failed());
  EXPECT_EQ(*stored, "hash");
  rawExec("DELETE FROM settings WHERE key = 'password'");
  // A deleted row reads as an empty string that is not failed; failed is kept for errors such as a
  // closed Store.
  const StoreResult<std::string> missing = store_.readSetting(settings::kPassword);
  ASSERT_FALSE(missing.failed());
  EXPECT_EQ(*missing, "");
  EXPECT_EQ(store_.getInt(settings::kMaxUsers), 32);
}

// Another process holding the write lock makes writes fail soon instead of after a long
// busy wait, and fail at once while the backoff lasts; reads go on, and writes work
// again once the lock is gone.
TEST_F(StoreTest, BusyDatabaseFailsWritesQuicklyAndKeepsReading) {
  Database holder;
  ASSERT_TRUE(holder.open(dbPath_));
  // A second connection takes the write lock with BEGIN IMMEDIATE and holds it until the COMMIT
  // below.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));

  MessageRecord message;
  message.scope = ScopeServer;
  message.body = "blocked";
  const int64_t start = monotonicMillis();
  EXPECT_EQ(store_.addMessage(message), 0);
  EXPECT_FALSE(store_.setSetting("motd", "blocked"));
  EXPECT_FALSE(store_.setAdmin(1, true));
  // Far below the old five-second wait for each of the three writes.
  EXPECT_LT(monotonicMillis() - start, 1000);

  // The held write lock does not block reads, and motd still reads its unchanged value.
  EXPECT_FALSE(store_.listChannels().failed());
  EXPECT_EQ(store_.getSetting(settings::kMotd), "Welcome to Sondaline.");

  ASSERT_TRUE(holder.exec("COMMIT"));
  // Once the lock is released, writes succeed again at once; the backoff does not outlast the lock
  // here.
  EXPECT_GT(store_.addMessage(message), 0);
  EXPECT_TRUE(store_.setSetting("motd", "free"));
}

}  // namespace
}  // namespace sondaline
