// Types console commands into the real sondalined binary.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = 20s;  // generous: sanitizer builds start slowly

TEST(SondalinedConsole, CommandsTypedOnStandardInputAreAnswered) {
  test::TempDir temp;
  // A zero port means no free UDP port was found.
  const uint16_t port = test::freeUdpPort();
  ASSERT_NE(port, 0);
  // A fresh temporary data directory, so the server starts from its defaults.
  std::optional<ChildProcess> child = ChildProcess::start(
      SONDALINED_PATH,
      {"--data-dir", temp.path(), "--quiet", "--no-update", "--port", std::to_string(port)});
  ASSERT_TRUE(child);
  // The banner ends with the first prompt; nothing is typed until it shows.
  ASSERT_TRUE(child->waitForOutput("'stop' to shut down\n\n> ", kWait)) << child->output();

  // Searches start at this offset, so text from earlier commands cannot satisfy them.
  size_t from = child->output().size();
  ASSERT_TRUE(child->writeInput("status\n"));
  ASSERT_TRUE(child->waitForOutput("  password  no\n> ", kWait, from)) << child->output();
  EXPECT_NE(child->output().find("Sondaline Server on port " + std::to_string(port) + "\n", from),
            std::string::npos);
  EXPECT_NE(child->output().find("  online    0 of 32\n  channels  1\n", from), std::string::npos);

  from = child->output().size();
  // Two commands in one write; the quoted name keeps its space and the description's double space
  // collapses.
  ASSERT_TRUE(child->writeInput("channel add \"Night Owls\" late  talk\nchannels\n"));
  ASSERT_TRUE(child->waitForOutput("  2  Night Owls  (0 here)  late talk\n\n> ", kWait, from))
      << child->output().substr(from);
  EXPECT_NE(child->output().find("created channel 'Night Owls'\n> ", from), std::string::npos);

  from = child->output().size();
  // An unknown command is answered with an error, and the next line still runs.
  ASSERT_TRUE(child->writeInput("bogus\nset max_users 0\n"));
  ASSERT_TRUE(child->waitForOutput("max_users is now 1\n> ", kWait, from))
      << child->output().substr(from);
  EXPECT_NE(child->output().find("error: unknown command 'bogus'. Try help.\n> ", from),
            std::string::npos);

  ASSERT_TRUE(child->writeInput("stop\n"));
  // stop must end the process with exit code 0.
  EXPECT_EQ(child->waitForExit(kWait), 0) << child->output();
}

}  // namespace
}  // namespace sondaline
