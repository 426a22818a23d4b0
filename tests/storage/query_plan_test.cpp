// What SQLite plans for the statements a client or the console can repeat: each must
// reach its rows through an index or a tally, never by reading or sorting a whole table
// (at a million messages a scan or sort costs hundreds of milliseconds).
#include "storage/store_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/database.h"
#include "tests/storage/store_fixture.h"

namespace sondaline {
namespace {

using testing_support::StoreTest;

std::string planOf(Database& db, std::string_view sql) {
  std::string plan;
  Statement s = db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  while (s.step()) plan += s.columnText(3) + "\n";
  EXPECT_FALSE(s.failed()) << sql;
  return plan;
}

TEST_F(StoreTest, RepeatableQueriesUseAnIndexAndNeverScanOrSort) {
  struct Case {
    std::string_view sql;
    std::string plan;  // the whole plan, one line per step
  };
  const std::vector<Case> cases = {
      {store_sql::kServerHistory, "SEARCH messages USING INDEX idx_msg_scope (scope=?)\n"},
      {store_sql::kServerHistoryBefore,
       "SEARCH messages USING INDEX idx_msg_scope (scope=? AND id<?)\n"},
      {store_sql::kChannelHistory,
       "SEARCH messages USING INDEX idx_msg_channel (scope=? AND channel_id=?)\n"},
      {store_sql::kChannelHistoryBefore,
       "SEARCH messages USING INDEX idx_msg_channel (scope=? AND channel_id=? AND id<?)\n"},
      {store_sql::kPrivateHistory,
       "SEARCH messages USING INDEX idx_msg_conv (scope=? AND conversation=?)\n"},
      {store_sql::kPrivateHistoryBefore,
       "SEARCH messages USING INDEX idx_msg_conv (scope=? AND conversation=? AND id<?)\n"},
      {store_sql::kUserByUid, "SEARCH users USING INDEX sqlite_autoindex_users_1 (uid=?)\n"},
      {store_sql::kUsersNamed, "SEARCH users USING INDEX idx_users_name (name=?)\n"},
      {store_sql::kRefreshUser, "SEARCH users USING INTEGER PRIMARY KEY (rowid=?)\n"},
      {store_sql::kCountAdmins, "SEARCH users USING COVERING INDEX idx_users_admin (is_admin=?)\n"},
      {store_sql::kListAdmins, "SEARCH users USING INDEX idx_users_admin (is_admin=?)\n"},
      {store_sql::kRecentUsers, "SCAN users USING INDEX idx_users_seen\n"},
      {store_sql::kCountUsers, "SEARCH tallies USING INDEX sqlite_autoindex_tallies_1 (name=?)\n"},
      {store_sql::kCountMessages,
       "SEARCH tallies USING INDEX sqlite_autoindex_tallies_1 (name=?)\n"},
      // What the tally triggers run for every insert and delete.
      {"UPDATE tallies SET count = count + 1 WHERE name = 'messages'",
       "SEARCH tallies USING INDEX sqlite_autoindex_tallies_1 (name=?)\n"},
      {store_sql::kPurgeMessages,
       "SEARCH messages USING COVERING INDEX idx_msg_created (created<?)\n"},
      {store_sql::kDeleteChannelMessages,
       "SEARCH messages USING COVERING INDEX idx_msg_channel (scope=? AND channel_id=?)\n"},
  };
  Database raw;
  ASSERT_TRUE(raw.open(dbPath_));
  for (const Case& c : cases) {
    const std::string plan = planOf(raw, c.sql);
    EXPECT_EQ(plan, c.plan) << c.sql;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.sql;
    // The recent users walk their index from the newest end and stop at the limit; no
    // other statement may read a whole table or index.
    if (c.sql != store_sql::kRecentUsers) {
      EXPECT_EQ(plan.find("SCAN"), std::string::npos) << c.sql;
    }
  }
  // The insert of a new user or message plans no read at all.
  EXPECT_EQ(planOf(raw, store_sql::kInsertUser), "");
}

}  // namespace
}  // namespace sondaline
