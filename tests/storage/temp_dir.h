/*
 * Gives each test a fresh temporary directory with the log opened at test.log inside it before the
 * test and closed after it; readWholeFile returns a file's bytes read in binary mode, and logText
 * uses it to show what the test has logged so far.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace sondaline::testing_support {

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory per test with the log written into it, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    // Drops the temporary path's last character, since path() and the log path add their own '/'
    // before each name.
    dir_ = temp_.path().substr(0, temp_.path().size() - 1);
    logPath_ = dir_ + "/test.log";
    Log::open(logPath_, LogLevel::Info, false);
  }
  void TearDown() override {
    Log::close();
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string logText() const { return readWholeFile(logPath_); }

  test::TempDir temp_;
  std::string dir_;
  std::string logPath_;
};

}  // namespace sondaline::testing_support
