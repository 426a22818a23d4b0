#include "app/data_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(DataDirectory, CreatesMissingParentsOwnerOnlyAndLeavesExistingModes) {
  test::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string root = temp.path() + "shared";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // whatever the umask made of it

  EXPECT_TRUE(createDataDirectory(root + "/a//b/c/"));
  EXPECT_EQ(modeOf(root), 0755u);
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/b/c"), 0700u);

  // Existing all the way: nothing changes.
  ASSERT_EQ(::chmod((root + "/a/b").c_str(), 0750), 0);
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
  EXPECT_FALSE(createDataDirectory(temp.path() + "file"));
}

}  // namespace
}  // namespace sondaline
