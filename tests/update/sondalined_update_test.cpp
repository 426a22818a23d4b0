#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/update/test_server.h"

namespace sondaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real server program finds a newer build, swaps it in and becomes it; the next
// start clears the previous build away.
TEST(SondalinedUpdate, ReplacesItselfAndRestartsWithItsArgumentsThenClearsTheOldBuild) {
  TestServer& server = TestServer::shared();
  ASSERT_TRUE(server.running());
  const test::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path exe = dir / "sondalined";
  fs::copy_file(SONDALINED_PATH, exe);

  const fs::path record = dir / "record";
  const std::string newBuild =
      "#!/bin/sh\necho new build running\nprintf '%s\\n' \"$$\" \"$@\" > '" + record.string() +
      "'\n";
  writeFile(dir / "build" / "sondalined", newBuild);
  // Published as a release would be.
  auto publish = test::ChildProcess::start(
      SONDALINE_SOURCE_DIR "/scripts/publish-update.sh",
      {(dir / "build" / "sondalined").string(), "0.4.0", server.httpsUrl() + "/e2e",
       (server.servedDirectory() / "e2e").string()});
  ASSERT_TRUE(publish);
  ASSERT_EQ(publish->waitForExit(30s), 0) << publish->output();

  const std::string dataDir = (dir / "data").string() + "/";
  const std::vector<std::string> arguments{"--quiet", "--data-dir", dataDir, "--set",
                                           "update_url=" + server.httpsUrl() + "/e2e"};
  auto first = test::ChildProcess::start(exe, arguments);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->waitForExit(60s), 0) << first->output();
  EXPECT_NE(first->output().find("update 0.4.0 downloaded, restarting\n"), std::string::npos)
      << first->output();
  // The new build ran in the same process, on the same standard output.
  EXPECT_NE(first->output().find("new build running\n"), std::string::npos) << first->output();
  std::string expected = std::to_string(first->pid()) + "\n--no-update\n";
  for (const std::string& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(readFile(record), expected);
  EXPECT_EQ(readFile(exe), newBuild);
  EXPECT_TRUE(fs::exists(dir / "sondalined.old"));
  EXPECT_FALSE(fs::exists(dir / "sondalined.new"));

  // A real program under the name again; its start removes the previous build.
  fs::copy_file(SONDALINED_PATH, exe, fs::copy_options::overwrite_existing);
  auto next = test::ChildProcess::start(exe, {"--no-update", "--quiet", "--data-dir", dataDir});
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->waitForOutput("type 'help'", 30s)) << next->output();
  EXPECT_FALSE(fs::exists(dir / "sondalined.old"));
  ASSERT_TRUE(next->writeInput("stop\n"));
  EXPECT_EQ(next->waitForExit(30s), 0) << next->output();
}

}  // namespace
}  // namespace sondaline
