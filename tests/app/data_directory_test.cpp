/*
 * Checks createDataDirectory: it makes each missing directory on a path owner-only, leaves the
 * modes of directories that already exist alone, accepts an empty path as the current directory,
 * and fails when a regular file sits on the path. The mode checks read std::filesystem permission
 * bits and are skipped where test::kHasFileModes is false.
 */
#include "app/data_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A path whose status cannot be read gives 0, which matches none of the modes expected below.
  return error ? 0u : static_cast<unsigned>(status.permissions() & fs::perms::mask);
}

void setMode(const std::string& path, unsigned mode) {
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

TEST(DataDirectory, CreatesMissingParentsOwnerOnlyAndLeavesExistingModes) {
  if (!test::kHasFileModes) GTEST_SKIP() << "POSIX modes; sondalined_test checks access lists";
  test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string root = temp.path() + "shared";
  ASSERT_TRUE(fs::create_directory(root));
  // Setting an explicit mode makes the test independent of the umask, and 0755 differs from 0700,
  // so changing an existing parent would show.
  setMode(root, 0755);  // whatever the umask made of it

  // Doubled and trailing slashes must not stop the three missing levels from being created.
  EXPECT_TRUE(createDataDirectory(root + "/a//b/c/"));
  EXPECT_EQ(modeOf(root), 0755u);
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/b/c"), 0700u);

  // Existing all the way: nothing changes.
  setMode(root + "/a/b", 0750);
  EXPECT_TRUE(createDataDirectory(root + "/a/b"));
  EXPECT_EQ(modeOf(root + "/a/b"), 0750u);
}

TEST(DataDirectory, EmptyPathIsTheCurrentDirectory) {
  EXPECT_TRUE(createDataDirectory(""));
}

TEST(DataDirectory, AFileInTheWayIsAFailure) {
  test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  std::ofstream(temp.path() + "file") << "x";
  EXPECT_FALSE(createDataDirectory(temp.path() + "file/"));
  EXPECT_FALSE(createDataDirectory(temp.path() + "file/sub/"));
  // A file as the last component fails too, with or without a trailing slash.
  EXPECT_FALSE(createDataDirectory(temp.path() + "file"));
}

}  // namespace
}  // namespace sondaline
