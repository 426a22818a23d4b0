/*
 * Runs whole lines through Console::execute to check dispatch rather than any single command: the
 * help text and its aliases, blank input, unknown words, case-insensitive command words, stop, and
 * the wait on the server lock.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

using test::ConsoleTest;
using test::expectReply;

// The exact help reply, compared byte for byte.
const std::string kHelp =
    "Commands:\n"
    "  help                              this text\n"
    "  status                            uptime, users online, channels\n"
    "  who                               who is connected right now\n"
    "  users [n]                         everyone the server has seen\n"
    "\n"
    "  admin list                        who is an admin\n"
    "  admin add <user>                  make someone an admin\n"
    "  admin remove <user>               take it away\n"
    "\n"
    "  perm list                         permissions and their defaults\n"
    "  perm set <perm> <on|off>          change the default for everyone\n"
    "  perm user <user> <perm> <on|off|clear>   override it for one person\n"
    "  perm show <user>                  what one person can actually do\n"
    "\n"
    "  kick <user> [reason]\n"
    "  ban <user> [seconds] [reason]     0 seconds, or omitted, is permanent\n"
    "  ban ip <address> [seconds] [reason]\n"
    "  unban <id>\n"
    "  bans                              list bans\n"
    "  move <user> <channel>             move someone to a channel\n"
    "\n"
    "  channels                          list channels\n"
    "  channel add <name> [topic]\n"
    "  channel remove <name>\n"
    "  channel rename <old> <new>\n"
    "  channel topic <name> <topic>\n"
    "  channel password <name> <password|->      - clears it\n"
    "  channel limit <name> <n>          0 for no limit\n"
    "\n"
    "  config                            every setting\n"
    "  set <key> <value>                 change one (see config for keys)\n"
    "  say <message>                     announce to everyone\n"
    "  history [channel|server] [n]      show stored chat\n"
    "  stop                              shut the server down\n";

TEST_F(ConsoleTest, HelpPrintsTheWholeTextForEveryAliasAndIgnoresArguments) {
  // The length check makes any change to the help text show up here as well as in the comparison
  // below.
  ASSERT_EQ(kHelp.size(), 1498u);
  // Case and extra words after the command word do not change the reply, and '?' is an alias.
  for (const char* line : {"help", "HELP", "?", "  help me please  ", "Help\tx"}) {
    SCOPED_TRACE(line);
    expectReply(run(line), true, kHelp);
  }
}

TEST_F(ConsoleTest, BlankAndQuoteOnlyLinesDoNothing) {
  // Lines made only of blanks or empty quotes split into no words and get an empty success.
  for (const char* line : {"", "   ", " \t \r\n", "\"\"", "\"\" \"\"\"\""}) {
    SCOPED_TRACE(line);
    expectReply(run(line), true, "");
  }
}

TEST_F(ConsoleTest, UnknownCommandsNameTheLowerCasedWord) {
  expectReply(run("WHOM is there"), false, "unknown command 'whom'. Try help.");
  // A quoted first word is kept whole and lowercased in the message.
  expectReply(run("\"Two Words\" x"), false, "unknown command 'two words'. Try help.");
}

TEST_F(ConsoleTest, CommandWordsAreMatchedInAnyCaseAndAliasesShareTheirHandler) {
  expectReply(run("Who"), true, "nobody is connected");
  expectReply(run("ONLINE"), true, "nobody is connected");
  EXPECT_EQ(run("perms list").text, run("perm list").text);
  EXPECT_EQ(run("get name").text, run("config name").text);
  // "channels" drops its arguments and lists.
  EXPECT_EQ(run("channels remove Lobby").text, run("channel list").text);
  EXPECT_EQ(run("channel list").text,
            "  " + std::to_string(lobby) + "  Lobby  (0 here)  Say hello\n");
}

TEST_F(ConsoleTest, StopRequestsTheStopAndStaysPoliteAfterwards) {
  startServer();
  // After the first pass each word runs against a server that has already stopped; the reply stays
  // 'stopping' and join still returns.
  for (const char* word : {"stop", "QUIT", "exit now"}) {
    SCOPED_TRACE(word);
    expectReply(run(word), true, "stopping");
    server->join();
    EXPECT_FALSE(server->isRunning());
  }
}

TEST_F(ConsoleTest, CommandsWaitForTheServerLock) {
  // While the test holds the lock, the status command on the other thread must block until it is
  // released.
  auto held = lock();
  std::atomic<bool> done{false};
  std::thread other([&] {
    (void)run("status");
    done = true;
  });
  // The 50 ms wait gives the thread time to finish if it ran without the lock; the check after
  // unlock and join shows it did run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  held.unlock();
  other.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace sondaline
