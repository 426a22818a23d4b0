// The Store's in-memory settings: written through by setSetting, refreshed when another
// connection commits (an operator with the sqlite3 tool), never ahead of the file when
// a write fails, and never carried from one file to the next.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "storage/database.h"
#include "storage/store.h"
#include "tests/storage/store_fixture.h"

namespace sondaline {
namespace {

using testing_support::StoreTest;
using Settings = std::vector<std::pair<std::string, std::string>>;

Settings settingsInFile(Database& db) {
  Settings rows;
  Statement s = db.prepare("SELECT key, value FROM settings ORDER BY key");
  while (s.step()) rows.emplace_back(s.columnText(0), s.columnText(1));
  return rows;
}

TEST_F(StoreTest, ChangesByAnotherConnectionAreSeenAtTheNextRead) {
  Database operatorTool;
  ASSERT_TRUE(operatorTool.open(dbPath_));
  EXPECT_EQ(store_.getInt(settings::kMaxUsers), 32);  // the copy is made here

  ASSERT_TRUE(operatorTool.exec(
      "UPDATE settings SET value = '64' WHERE key = 'max_users';"
      "DELETE FROM settings WHERE key = 'motd';"
      "INSERT INTO settings (key, value) VALUES ('update_url', 'https://u.example/')"));
  EXPECT_EQ(store_.getInt(settings::kMaxUsers), 64);
  EXPECT_EQ(store_.getSetting("motd", "gone"), "gone");
  EXPECT_EQ(*store_.readSetting(settings::kUpdateUrl), "https://u.example/");
  EXPECT_EQ(store_.listSettings(), settingsInFile(operatorTool));

  // Our own write reaches both the file and our reads; the next outside one wins again.
  ASSERT_TRUE(store_.setSetting("max_users", "10"));
  EXPECT_EQ(store_.getInt(settings::kMaxUsers), 10);
  EXPECT_EQ(operatorTool.queryInt("SELECT value FROM settings WHERE key = 'max_users'", 0), 10);
  ASSERT_TRUE(operatorTool.exec("UPDATE settings SET value = '11' WHERE key = 'max_users'"));
  EXPECT_EQ(store_.getInt(settings::kMaxUsers), 11);
  EXPECT_EQ(store_.listSettings(), settingsInFile(operatorTool));
}

TEST_F(StoreTest, FailedSettingWriteLeavesReadsWithWhatTheFileHolds) {
  EXPECT_EQ(store_.getSetting(settings::kMotd), "Welcome to Sondaline.");
  // An operator's trigger refuses every settings write from now on.
  rawExec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'frozen'); "
      "END; CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN "
      "SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_FALSE(store_.setSetting("motd", "changed"));
  EXPECT_FALSE(store_.setSetting("fresh_key", "value"));
  EXPECT_EQ(store_.getSetting(settings::kMotd), "Welcome to Sondaline.");
  EXPECT_EQ(store_.getSetting("fresh_key", "absent"), "absent");
  Database raw;
  ASSERT_TRUE(raw.open(dbPath_));
  EXPECT_EQ(store_.listSettings(), settingsInFile(raw));

  // A write refused by a busy file (another writer holds the lock) as well.
  ASSERT_TRUE(raw.exec("DROP TRIGGER no_update; DROP TRIGGER no_insert"));
  EXPECT_EQ(store_.getSetting(settings::kName), "Sondaline Server");
  ASSERT_TRUE(raw.exec("BEGIN IMMEDIATE"));
  EXPECT_FALSE(store_.setSetting("name", "blocked"));
  EXPECT_EQ(store_.getSetting(settings::kName), "Sondaline Server");
  ASSERT_TRUE(raw.exec("COMMIT"));
}

// Each connection numbers its data versions on its own, so a copy kept across open()
// could look current for a different file.
TEST_F(StoreTest, OpeningAnotherFileDropsTheCopy) {
  EXPECT_EQ(store_.getSetting(settings::kName), "Sondaline Server");
  const std::string other = path("other.db");
  {
    Store seed;
    ASSERT_TRUE(seed.open(other));
    ASSERT_TRUE(seed.setSetting("name", "Other Server"));
  }
  ASSERT_TRUE(store_.open(other));
  EXPECT_EQ(store_.getSetting(settings::kName), "Other Server");
  store_.close();
  EXPECT_EQ(store_.getSetting("name", "closed"), "closed");
  EXPECT_TRUE(store_.readSetting(settings::kName).failed());
  ASSERT_TRUE(store_.open(dbPath_));
  EXPECT_EQ(store_.getSetting(settings::kName), "Sondaline Server");
}

}  // namespace
}  // namespace sondaline
