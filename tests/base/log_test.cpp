#include "base/log.h"

#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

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
  Log::writef(LogLevel::Debug, "x", "%s", "hidden");
  Log::writef(LogLevel::Error, "x", "shown %d", 3);
  const std::string text = readFile(path_);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] [x] shown 3"), std::string::npos);
}

TEST_F(LogTest, ReopeningAppendsAndFileIsOwnerOnly) {
  Log::open(path_, LogLevel::Info, false);
  Log::write(LogLevel::Info, "a", "first");
  Log::open(path_, LogLevel::Info, false);
  Log::write(LogLevel::Info, "a", "second");
  Log::close();
  Log::write(LogLevel::Info, "a", "after close");
  const std::string text = readFile(path_);
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  SONDALINE_SKIP_UNDER_WINE("Wine keeps no access lists");
  EXPECT_TRUE(test::isOwnerOnly(path_));
}

TEST_F(LogTest, EchoGoesToStandardOutput) {
  Log::open("", LogLevel::Info, true);
  testing::internal::CaptureStdout();
  Log::write(LogLevel::Info, "peer", "echoed");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO ] [peer] echoed\n"), std::string::npos);
  Log::open("", LogLevel::Info, false);
}

}  // namespace
}  // namespace sondaline
