#include "app/data_directory_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

// Two holders in one process conflict just as two processes do (sondalined_test starts
// the real second server).
TEST(DataDirectoryLock, OneHolderAtATimeUntilReleased) {
  test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  std::string error;
  DataDirectoryLock first;
  ASSERT_EQ(first.acquire(temp.path(), error), LockOutcome::Locked) << error;
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.acquire(temp.path(), error), LockOutcome::Locked);  // already held

  {
    DataDirectoryLock second;
    EXPECT_EQ(second.acquire(temp.path(), error), LockOutcome::InUse);
    EXPECT_FALSE(second.held());
  }
  first.release();
  EXPECT_FALSE(first.held());
  {
    DataDirectoryLock second;
    EXPECT_EQ(second.acquire(temp.path(), error), LockOutcome::Locked) << error;
  }  // its destructor releases it
  EXPECT_EQ(first.acquire(temp.path(), error), LockOutcome::Locked) << error;
}

TEST(DataDirectoryLock, AMissingDirectoryFailsWithTheReason) {
  test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  std::string error;
  DataDirectoryLock lock;
  EXPECT_EQ(lock.acquire(temp.path() + "missing/", error), LockOutcome::Failed);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(error.find("missing/sondalined.lock: "), std::string::npos) << error;
}

}  // namespace
}  // namespace sondaline
