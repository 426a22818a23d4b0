/*
 * Drives the process-wide Log through open, write, writef, reopen and close, writing to a file in
 * a per-test temporary directory. The tests check the line format, the level threshold, appending
 * on reopen, owner-only permissions, rotation under concurrent writers and echo to standard
 * output. The fixture's TearDown closes the log so no test leaves it writing into a removed
 * directory. Each line holds a 19-character local timestamp, a bracketed level padded to five
 * characters, a bracketed tag (a dash for a null tag) and the message.
 */
#include "base/log.h"

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace sondaline {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() + "test.log"; }
  void TearDown() override { Log::close(); }
  test::TempDir dir_;
  std::string path_;
};

TEST_F(LogTest, WritesTimestampLevelTagAndMessage) {
  Log::open(path_, LogLevel::Info, false);
  Log::write(LogLevel::Warn, "server", "hello there");
  Log::write(LogLevel::Info, nullptr, "untagged");
  // An out-of-range level still produces a line, with question marks in place of the level name.
  Log::write(static_cast<LogLevel>(9), "db", "odd level");
  const std::string text = readFile(path_);
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARN \] \[server\] hello there
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO \] \[-\] untagged
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\?\?\?\?\?\] \[db\] odd level
)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(LogTest, ThresholdSuppressesVerboseLevelsBeforeFormatting) {
  Log::open(path_, LogLevel::Info, false);
  EXPECT_TRUE(Log::enabled(LogLevel::Error));
  EXPECT_FALSE(Log::enabled(LogLevel::Debug));
  // The Debug message is below the Info threshold and never reaches the file.
  Log::writef(LogLevel::Debug, "x", "%s", "hidden");
  Log::writef(LogLevel::Error, "x", "shown %d", 3);
  const std::string text = readFile(path_);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] [x] shown 3"), std::string::npos);
}

TEST_F(LogTest, ReopeningAppendsAndFileIsOwnerOnly) {
  Log::open(path_, LogLevel::Info, false);
  Log::write(LogLevel::Info, "a", "first");
  // A second open of the same path appends rather than truncating, so both lines survive.
  Log::open(path_, LogLevel::Info, false);
  Log::write(LogLevel::Info, "a", "second");
  Log::close();
  // After close, writes are dropped instead of reaching the old path.
  Log::write(LogLevel::Info, "a", "after close");
  const std::string text = readFile(path_);
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  SONDALINE_SKIP_UNDER_WINE("Wine keeps no access lists");
  EXPECT_TRUE(test::isOwnerOnly(path_));
}

// logrotate's "create" mode: the file is moved away, then the logger reopens its path.
// Writers keep going meanwhile; every line must land whole in exactly one file.
TEST_F(LogTest, RotationUnderConcurrentWritersLosesAndSplitsNothing) {
  // Rotation renames the open file, which Windows refuses; there the service has no SIGHUP.
  if (!test::kHasFileModes) GTEST_SKIP() << "rotation by rename is for POSIX services";
  Log::open(path_, LogLevel::Info, false);
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 3000;
  constexpr int kRotations = 25;
  std::atomic<int> writersDone{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &writersDone] {
      for (int i = 0; i < kLinesEach; ++i) {
        Log::write(
            LogLevel::Info, "load",
            "w" + std::to_string(w) + " line " + std::to_string(i) + " " + std::string(40, 'x'));
      }
      ++writersDone;
    });
  }
  std::vector<std::string> files;
  // Rotation stops early once every writer has finished, so fewer than kRotations passes may run.
  // Each pass moves the live file aside and then reopens the path.
  for (int r = 0; r < kRotations && writersDone.load() < kWriters; ++r) {
    const std::string moved = path_ + "." + std::to_string(r);
    ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
    files.push_back(moved);
    EXPECT_TRUE(Log::reopen());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : writers) t.join();
  Log::close();
  files.push_back(path_);
  // At least two rotated files plus the live one show that rotation overlapped the writing.
  ASSERT_GE(files.size(), 3u) << "the writers finished before the rotations started";

  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO \] \[load\] w(\d) line (\d+) x{40})");
  std::set<std::pair<int, int>> seen;
  for (const std::string& file : files) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(test::isOwnerOnly(file)) << file;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, shape)) << file << ": " << line;
      // Each (writer, line) pair may appear only once across all files, and the final count must
      // equal every line written, so a lost or duplicated line fails the test.
      EXPECT_TRUE(seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLinesEach));
}

TEST_F(LogTest, ReopenThatFailsKeepsTheOldFileAndCloseForgetsThePath) {
  // Rotation renames the open file, which Windows refuses; there the service has no SIGHUP.
  if (!test::kHasFileModes) GTEST_SKIP() << "rotation by rename is for POSIX services";
  Log::open(path_, LogLevel::Info, false);
  const std::string moved = path_ + ".1";
  ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
  // With a directory sitting at the path, reopen fails and the logger keeps writing to the renamed
  // file.
  ASSERT_TRUE(std::filesystem::create_directory(path_));  // a directory in the way: the open fails
  EXPECT_FALSE(Log::reopen());
  Log::write(LogLevel::Info, "a", "still kept");
  EXPECT_NE(readFile(moved).find("still kept"), std::string::npos);

  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_TRUE(Log::reopen());
  Log::write(LogLevel::Info, "a", "in the new file");
  EXPECT_NE(readFile(path_).find("in the new file"), std::string::npos);
  EXPECT_EQ(readFile(moved).find("in the new file"), std::string::npos);

  // Once closed, the path is forgotten, so reopen has nothing to open and creates no file.
  Log::close();
  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_FALSE(Log::reopen());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(LogTest, EchoGoesToStandardOutput) {
  Log::open("", LogLevel::Info, true);
  testing::internal::CaptureStdout();
  Log::write(LogLevel::Info, "peer", "echoed");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO ] [peer] echoed\n"), std::string::npos);
  // Reopening with echo off stops later tests from printing to standard output.
  Log::open("", LogLevel::Info, false);
}

}  // namespace
}  // namespace sondaline
