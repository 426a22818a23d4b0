#include "storage/database.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/storage/temp_dir.h"
#include "tests/support/platform.h"

namespace sondaline {
namespace {

using testing_support::TempDirTest;

class DatabaseTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(db_.open(path("t.db")));
    // The UNIQUE key lets tests force a failing insert, and n gives an integer column for reading
    // values and NULLs.
    ASSERT_TRUE(db_.exec("CREATE TABLE t (k TEXT UNIQUE, v TEXT, n INTEGER)"));
  }
  Database db_;
};

TEST_F(DatabaseTest, OpenInMissingDirectoryFailsClosedAndALaterOpenWorks) {
  Database db;
  const std::string missing = path("nowhere/t.db");
  EXPECT_FALSE(db.open(missing));
  EXPECT_FALSE(db.isOpen());
  // The message is SQLite's own text for a file it cannot open.
  EXPECT_EQ(db.lastError(), "unable to open database file");
  // Each call on an unopened Database returns its failure value: false, a null Statement, the
  // given default, or zero.
  EXPECT_FALSE(db.exec("SELECT 1"));
  EXPECT_TRUE(db.prepare("SELECT 1").isNull());
  EXPECT_EQ(db.queryInt("SELECT 1", -7), -7);
  EXPECT_EQ(db.lastInsertId(), 0);
  EXPECT_EQ(logText(), "");  // open failures are the caller's to log

  // The same object opens after a failure, while lastError still holds the earlier message.
  EXPECT_TRUE(db.open(path("second.db")));
  EXPECT_EQ(db.queryInt("SELECT 41 + 1", 0), 42);
  EXPECT_EQ(db.lastError(), "unable to open database file");  // never cleared
}

TEST_F(DatabaseTest, OpensInWalModeWithNormalSyncAndOwnerOnlyFiles) {
  Statement mode = db_.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.columnText(0), "wal");
  EXPECT_EQ(db_.queryInt("PRAGMA synchronous", -1), 1);  // NORMAL
  EXPECT_EQ(db_.queryInt("PRAGMA foreign_keys", -1), 1);

  Statement insert = db_.prepare("INSERT INTO t (k) VALUES ('x')");
  // The insert makes the -wal and -shm files exist before their permissions are checked.
  ASSERT_TRUE(insert.run());
  SONDALINE_SKIP_UNDER_WINE("Wine keeps no access lists");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_TRUE(test::isOwnerOnly(path("t.db") + suffix)) << suffix;
  }
}

TEST_F(DatabaseTest, PrepareErrorLogsSqlOnAContinuationLineAndYieldsDefaults) {
  EXPECT_TRUE(db_.prepare("SELECT v FROM tt").isNull());
  EXPECT_EQ(db_.lastError(), "no such table: tt");
  // queryInt returns its default when prepare fails, and that failure is logged too.
  EXPECT_EQ(db_.queryInt("SELECT COUNT(*) FROM tt", 5), 5);

  const std::string log = logText();
  // The SQL follows on an indented second line of the same entry.
  EXPECT_NE(log.find("[ERROR] [db] prepare failed: no such table: tt\n  sql: SELECT v FROM tt\n"),
            std::string::npos)
      << log;
  // One entry per failure: the second line of an entry carries no time stamp.
  EXPECT_NE(log.find("  sql: SELECT COUNT(*) FROM tt\n"), std::string::npos);
}

TEST_F(DatabaseTest, TextsKeepZeroBytesAndNullsReadAsEmptyAndZero) {
  // The explicit length keeps the embedded zeros, and the read-back must return all four bytes.
  const std::string withZeros("a\0b\0", 4);
  Statement insert = db_.prepare("INSERT INTO t (k, v, n) VALUES (?1, ?2, NULL)");
  insert.bindText(1, "key");
  insert.bindText(2, withZeros);
  ASSERT_TRUE(insert.run());
  // The first row in a fresh table gets rowid 1.
  EXPECT_EQ(db_.lastInsertId(), 1);
  EXPECT_EQ(db_.changes(), 1);

  Statement nulls = db_.prepare("INSERT INTO t (k, v) VALUES (NULL, NULL)");
  ASSERT_TRUE(nulls.run());

  Statement read = db_.prepare("SELECT k, v, n FROM t ORDER BY rowid");
  ASSERT_TRUE(read.step());
  EXPECT_EQ(read.columnText(1), withZeros);
  EXPECT_EQ(read.columnText(1).size(), 4u);
  ASSERT_TRUE(read.step());
  // NULL text reads as an empty string and NULL integer as 0, so these getters cannot tell NULL
  // from empty.
  EXPECT_EQ(read.columnText(0), "");
  EXPECT_EQ(read.columnText(1), "");
  EXPECT_EQ(read.columnInt(2), 0);
  EXPECT_FALSE(read.step());
  // A finished statement stays finished instead of starting over.
  EXPECT_FALSE(read.step());
  EXPECT_EQ(logText(), "");
}

TEST_F(DatabaseTest, ConstraintViolationLogsGenericTextAndWritesNothing) {
  Statement first = db_.prepare("INSERT INTO t (k) VALUES (?1)");
  first.bindText(1, "same");
  ASSERT_TRUE(first.run());
  Statement second = db_.prepare("INSERT INTO t (k) VALUES (?1)");
  second.bindText(1, "same");
  EXPECT_FALSE(second.run());

  EXPECT_EQ(db_.queryInt("SELECT COUNT(*) FROM t", -1), 1);
  // The log carries SQLite's generic constraint text, not the column or the value.
  EXPECT_NE(logText().find("[ERROR] [db] execute failed: constraint failed\n"), std::string::npos)
      << logText();
}

TEST_F(DatabaseTest, ExecFailureLogsAndKeepsTheMessage) {
  EXPECT_FALSE(db_.exec("CREATE TABLE t (x)"));
  EXPECT_EQ(db_.lastError(), "table t already exists");
  EXPECT_NE(logText().find("[ERROR] [db] exec failed: table t already exists\n"),
            std::string::npos);
}

TEST_F(DatabaseTest, MovedStatementKeepsItsRowsAndTheSourceBecomesNull) {
  Statement source = db_.prepare("SELECT 7 UNION ALL SELECT 8");
  // Moving hands over the statement and its cursor; the source must report null and refuse to
  // step.
  Statement target = std::move(source);
  EXPECT_TRUE(source.isNull());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_FALSE(source.step());
  ASSERT_TRUE(target.step());
  EXPECT_EQ(target.columnInt(0), 7);
  target = db_.prepare("SELECT 9");  // finalizes the old statement first
  ASSERT_TRUE(target.step());
  EXPECT_EQ(target.columnInt(0), 9);
}

TEST_F(DatabaseTest, StatementOutlivingTheDatabaseIsStillSafe) {
  Statement statement = db_.prepare("SELECT 1");
  // Closing does not invalidate live statements; they keep working until finalized.
  db_.close();
  EXPECT_FALSE(db_.isOpen());
  ASSERT_TRUE(statement.step());  // SQLite keeps the connection until it is finalized
  EXPECT_EQ(statement.columnInt(0), 1);
}

TEST_F(DatabaseTest, ReusedStatementStartsAfreshWithoutOldBindingsOrRows) {
  {
    Statement first = db_.prepare("SELECT ?1 UNION ALL SELECT 8");
    first.bindInt(1, 5);
    ASSERT_TRUE(first.step());
    EXPECT_EQ(first.columnInt(0), 5);
    // Dropped with a row still pending.
  }
  Statement again = db_.prepare("SELECT ?1 UNION ALL SELECT 8");
  // One cache entry: the dropped statement went back to the cache and this prepare takes it again.
  EXPECT_EQ(db_.cachedStatementCount(), 1U);
  ASSERT_TRUE(again.step());  // from the first row, and ?1 is NULL again
  // An unbound parameter reads as NULL, shown as 0 and empty text, so the old binding of 5 was
  // cleared.
  EXPECT_EQ(again.columnInt(0), 0);
  EXPECT_EQ(again.columnText(0), "");
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.columnInt(0), 8);
  EXPECT_FALSE(again.step());
}

TEST_F(DatabaseTest, SameTextPreparedTwiceAtOnceGivesIndependentStatements) {
  ASSERT_TRUE(db_.exec("INSERT INTO t (k, n) VALUES ('a', 1), ('b', 2)"));
  const std::string sql = "SELECT n FROM t ORDER BY n";
  Statement outer = db_.prepare(sql);
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.columnInt(0), 1);
  {
    // The cached statement is in use by outer, so this prepare must get a separate one; stepping
    // it leaves outer's cursor alone.
    Statement inner = db_.prepare(sql);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.columnInt(0), 1);
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.columnInt(0), 2);
  }
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.columnInt(0), 2);
  EXPECT_FALSE(outer.step());
}

TEST_F(DatabaseTest, DroppedStatementEndsItsReadSoOthersCanCheckpoint) {
  ASSERT_TRUE(db_.exec("INSERT INTO t (k) VALUES ('a'), ('b')"));
  {
    Statement read = db_.prepare("SELECT k FROM t");
    ASSERT_TRUE(read.step());  // holds a read snapshot while it lives
  }
  // A second connection runs a TRUNCATE checkpoint, which cannot finish while any reader still
  // holds a snapshot.
  Database other;
  ASSERT_TRUE(other.open(path("t.db")));
  // Column 0 is 1 when a reader kept the checkpoint from finishing.
  EXPECT_EQ(other.queryInt("PRAGMA wal_checkpoint(TRUNCATE)", -1), 0);
}

TEST_F(DatabaseTest, FailedStepLeavesTheReusedStatementUsable) {
  {
    Statement first = db_.prepare("INSERT INTO t (k) VALUES (?1)");
    first.bindText(1, "same");
    ASSERT_TRUE(first.run());
  }
  {
    // This run fails on the unique key; the next prepare of the same text must reset the statement
    // so its insert succeeds.
    Statement clash = db_.prepare("INSERT INTO t (k) VALUES (?1)");
    clash.bindText(1, "same");
    EXPECT_FALSE(clash.run());
  }
  Statement next = db_.prepare("INSERT INTO t (k) VALUES (?1)");
  next.bindText(1, "other");
  EXPECT_TRUE(next.run());
  EXPECT_EQ(db_.queryInt("SELECT COUNT(*) FROM t", -1), 2);
}

TEST_F(DatabaseTest, StatementCacheIsBoundedAndEmptiedByClose) {
  // Ten more distinct texts than the limit, so older entries must be evicted while the count stays
  // at the limit.
  for (size_t i = 0; i < Database::kStatementCacheLimit + 10; ++i) {
    EXPECT_EQ(db_.queryInt("SELECT " + std::to_string(i), -1), static_cast<int64_t>(i));
  }
  EXPECT_EQ(db_.cachedStatementCount(), Database::kStatementCacheLimit);
  db_.close();
  EXPECT_EQ(db_.cachedStatementCount(), 0U);
  ASSERT_TRUE(db_.open(path("t.db")));
  // A text that does not compile is not kept.
  EXPECT_TRUE(db_.prepare("SELECT v FROM tt").isNull());
  EXPECT_EQ(db_.cachedStatementCount(), 0U);
}

TEST_F(DatabaseTest, BorrowedStatementOutlivingCloseAndReopenStaysSeparate) {
  Statement old = db_.prepare("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(old.step());
  ASSERT_TRUE(db_.open(path("t.db")));  // closes first, with `old` still borrowed
  Statement fresh = db_.prepare("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(fresh.step());
  EXPECT_EQ(fresh.columnInt(0), 1);
  // The old statement still steps on its old connection and keeps its cursor, separate from the
  // new cache.
  ASSERT_TRUE(old.step());
  EXPECT_EQ(old.columnInt(0), 2);
  old = Statement();  // finalizes the detached statement
  ASSERT_TRUE(fresh.step());
  EXPECT_EQ(fresh.columnInt(0), 2);
}

}  // namespace
}  // namespace sondaline
