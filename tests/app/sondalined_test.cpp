// Runs the real sondalined binary with pipes on its console.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control_channel.h"
#include "control/control_client.h"
#include "crypto/identity.h"
#include "crypto/password.h"
#include "protocol/udp_socket.h"
#include "storage/store.h"
#include "tests/support/free_port.h"
#include "tests/support/platform.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = 20s;  // generous: sanitizer builds start slowly

// Compared as the whole output, so any change to the help text must change this string too.
const std::string kUsage =
    "Sondaline server 0.3.0\n"
    "\n"
    "Usage: sondalined [options]\n"
    "\n"
    "  --data-dir <dir>   where sondaline.db and the log live\n"
    "                     (default: next to this executable)\n"
    "  --port <n>         port to listen on (default 9987)\n"
    "  --bind <ip>        address to listen on (default all)\n"
    "  --quiet            do not echo the log to the console\n"
    "  --no-update        skip the automatic update check\n"
    "  --set key=value    apply a setting before starting (repeatable)\n"
    "  --help             show this text\n"
    "\n"
    "Everything else is configured from the console once the server is\n"
    "running. Type 'help' at the prompt.\n";

constexpr const char* kClosedMessage = "console closed, server still running. Ctrl+C to stop.";
// Ends with the first prompt, so seeing it means the console is ready for input.
constexpr const char* kBannerEnd = "type 'help' for commands, 'stop' to shut down\n\n> ";

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Each search resumes one byte after the last match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool exists(const std::string& path) {
  std::error_code error;
  // The error_code overload reports an unreadable path as absent instead of throwing.
  return std::filesystem::exists(path, error);
}

class Sondalined : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    // An empty path means TempDir could not create its directory; port 0 means freeUdpPort found
    // no free port.
    ASSERT_NE(port_, 0);
  }

  // Starts with the data directory in the temporary directory, a free port, no log
  // echo and, unless asked, no update check.
  std::optional<ChildProcess> start(std::vector<std::string> extra, bool noUpdate = true) {
    // dataDir_ lies two levels below the temporary directory, so each start also exercises the
    // creation of its parents.
    std::vector<std::string> args = {"--data-dir", dataDir_, "--quiet", "--port",
                                     std::to_string(port_)};
    if (noUpdate) args.push_back("--no-update");
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess::start(SONDALINED_PATH, args);
  }

  std::string banner() const {
    // This is the exact console output up to the first prompt. The database path is dataDir_ with
    // the name appended directly, which relies on its trailing slash.
    return "\nSondaline server 0.3.0\nlistening on port " + std::to_string(port_) +
           "\nsettings and chat: " + dataDir_ +
           "sondaline.db\nno admins yet: the first person to connect becomes one\n" + kBannerEnd;
  }

  test::TempDir temp_;
  // Members are initialised in declaration order, so temp_ must stay above this line for its path
  // to exist here.
  const std::string dataDir_ = temp_.path() + "data/deeper/";
  const uint16_t port_ = test::freeUdpPort();
};

TEST_F(Sondalined, HelpPrintsTheUsageAndExitsBeforeTouchingAnything) {
  // With the next test, these show that whichever comes first, a help option or an unknown one,
  // decides the outcome: in the third case --bogus follows --help and is never looked at.
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"--quiet", "--help", "--bogus"},
      {"--data-dir", dataDir_, "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto child = ChildProcess::start(SONDALINED_PATH, args);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->waitForExit(kWait), 0);
    EXPECT_EQ(child->output(), kUsage);
  }
  // Only the first level is checked, which shows that not even the outermost parent was created.
  EXPECT_FALSE(exists(temp_.path() + "data")) << "the data directory was created";
}

TEST_F(Sondalined, AnUnknownOptionExitsWithOneEvenBeforeHelp) {
  auto child = ChildProcess::start(SONDALINED_PATH, {"--port", "1", "--bogus", "--help"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->waitForExit(kWait), 1);
  EXPECT_EQ(child->output(), "unknown option: --bogus\n\n" + kUsage);
}

TEST_F(Sondalined, StopAtThePromptShutsDown) {
  auto child = start({});
  ASSERT_TRUE(child);
  // Waiting for the prompt first guarantees that the whole banner has arrived before it is
  // compared.
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  EXPECT_EQ(child->output(), banner());
  // The data directory holds the secret key: created owner-only, parents too. (Wine
  // keeps no access lists, so there only their existence is seen.)
  for (const std::string& made :
       {temp_.path() + "data", dataDir_, dataDir_ + "sondaline.db", dataDir_ + "sondalined.log"}) {
    EXPECT_TRUE(exists(made)) << made;
    if (!test::underWine()) {
      EXPECT_TRUE(test::isOwnerOnly(made)) << made;
    }
  }

  child->writeInput("frobnicate\n");
  ASSERT_TRUE(child->waitForOutput("error: unknown command", kWait)) << child->output();
  // The stop word is accepted in capitals and with surrounding spaces, as ConsoleLoop's own tests
  // show.
  child->writeInput("  STOP \n");
  EXPECT_EQ(child->waitForExit(kWait), 0);
  const std::string& out = child->output();
  EXPECT_TRUE(out.ends_with("> stopping\n\nshutting down\n")) << out;
  // The message is absent because standard input was never closed.
  EXPECT_EQ(out.find(kClosedMessage), std::string::npos) << out;
}

TEST_F(Sondalined, AStopCommandWithMoreWordsEndsTheConsoleWithoutAnotherLine) {
  auto child = start({});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  // "stop now" is not the stop word, so it reaches the server as a command; the server's own stop
  // then ends the console loop, which prints no further prompt.
  child->writeInput("stop now\n");  // stdin stays open: only the server's stop can end it
  EXPECT_EQ(child->waitForExit(kWait), 0);
  const std::string& out = child->output();
  EXPECT_NE(out.find("> stopping\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nshutting down\n")) << out;
  EXPECT_EQ(out.find(kClosedMessage), std::string::npos) << out;
}

TEST_F(Sondalined, EndOfInputKeepsServingUntilInterrupted) {
  SONDALINE_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent fails there");
  auto child = start({});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  child->closeInput();
  ASSERT_TRUE(child->waitForOutput(kClosedMessage, kWait)) << child->output();
  // The server must keep running after end of input; exiting within 600 ms counts as a failure.
  EXPECT_FALSE(child->waitForExit(600ms)) << "ended without being stopped";
  ASSERT_TRUE(child->sendSignal(SIGINT));
  EXPECT_EQ(child->waitForExit(kWait), 0);
  const std::string& out = child->output();
  // The message follows the last prompt on a new line and is followed by the shutdown text, with
  // no "stopping" reply.
  EXPECT_TRUE(out.ends_with(std::string("> \n") + kClosedMessage + "\n\nshutting down\n")) << out;
  EXPECT_EQ(countOf(out, kClosedMessage), 1u);
}

TEST_F(Sondalined, ASignalAtThePromptShutsDownWithoutTheClosedMessage) {
  SONDALINE_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent fails there");
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    auto child = start({});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
    ASSERT_TRUE(child->sendSignal(signalNumber));
    EXPECT_EQ(child->waitForExit(kWait), 0);
    // A signal gives exactly the banner plus the shutdown line: no "stopping" reply and no closed
    // message.
    EXPECT_EQ(child->output(), banner() + "\nshutting down\n");
  }
}

// logrotate's "create" mode moves the log away and sends SIGHUP; the server goes on in
// a new owner-only file under the old name and keeps running.
TEST_F(Sondalined, HangupReopensTheLogFileAfterItWasMoved) {
  if (test::kHangupSignal < 0) {
    GTEST_SKIP() << "Windows has no SIGHUP: the log is rotated there by restarting the server";
  }
  auto child = start({});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  const std::string log = dataDir_ + "sondalined.log";
  // After the rename, the log name no longer exists; the hangup below must create the file again.
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  // Round 1 reopens after the rename and round 2 after a deletion, so the reopen is shown to work
  // more than once.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(child->sendSignal(test::kHangupSignal));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The signal is handled asynchronously, so the test polls the new file until the message shows
    // up or kWait runs out.
    while (test::readFileText(log).find("log file reopened") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(test::readFileText(log).find("[INFO ] [server] log file reopened\n"),
              std::string::npos);
    EXPECT_TRUE(test::isOwnerOnly(log));
    // The moved file must not receive the message, which proves that writing switched to the new
    // file.
    EXPECT_EQ(test::readFileText(log + ".1").find("reopened"), std::string::npos);
    if (round == 1) {
      ASSERT_TRUE(std::filesystem::remove(log));  // the reopen creates the file when it is gone
    }
  }
  child->writeInput("stop\n");
  EXPECT_EQ(child->waitForExit(kWait), 0);
  // The banner already ends with "> ", so the reply to "stop" follows it directly.
  EXPECT_EQ(child->output(), banner() + "stopping\n\nshutting down\n");
}

// The console channel answers with the very bytes the terminal prints for the same line.
TEST_F(Sondalined, TheConsoleChannelRepliesAsTheTerminalDoes) {
  auto child = start({});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  EXPECT_TRUE(test::isOwnerOnly(controlAddress(dataDir_)));
  ControlClient console;
  std::string error;
  ASSERT_TRUE(console.connect(dataDir_, error)) << error;
  const std::string lines[] = {"help",   "frobnicate x", "channels",    "  ",
                               "config", "perm list",    "channel add", "users"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Output before this offset belongs to earlier lines; the next prompt is looked for only after
    // it.
    const size_t from = child->output().size();
    ASSERT_TRUE(child->writeInput(line + "\n"));
    ASSERT_TRUE(child->waitForOutput("> ", kWait, from)) << child->output();
    // This drops the trailing "> " prompt: if the output grew by k bytes, the terminal's reply is
    // the first k - 2 of them.
    const std::string terminal = child->output().substr(from, child->output().size() - from - 2);
    ReceivedReply reply;
    ASSERT_TRUE(console.exchange(line, reply, error)) << error;
    EXPECT_EQ(reply.shown, terminal);
    // The channel's ok flag must be false exactly for the replies the terminal prints with the
    // "error: " prefix.
    EXPECT_EQ(reply.ok, !terminal.starts_with("error: "));
  }
  child->writeInput("stop\n");
  EXPECT_EQ(child->waitForExit(kWait), 0);
  // The control socket must be removed when the server exits after "stop".
  EXPECT_FALSE(exists(controlAddress(dataDir_))) << "the socket outlived the server";
}

// A service has no console on standard input: "stop" through the channel and SIGTERM
// both shut it down as "stop" at the terminal does.
class SondalinedWithInputClosed : public Sondalined, public testing::WithParamInterface<bool> {};

TEST_P(SondalinedWithInputClosed, TheChannelOrSigtermStopsTheServer) {
  const bool bySignal = GetParam();
  if (bySignal) {
    SONDALINE_SKIP_UNDER_WINE("GenerateConsoleCtrlEvent fails there");
  }
  auto child = start({});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  child->closeInput();
  // The closed message shows that the console loop has met end of input before the channel is
  // used.
  ASSERT_TRUE(child->waitForOutput(kClosedMessage, kWait)) << child->output();
  ControlClient console;
  std::string error;
  ASSERT_TRUE(console.connect(dataDir_, error)) << error;
  ReceivedReply reply;
  ASSERT_TRUE(console.exchange("status", reply, error)) << error;
  EXPECT_TRUE(reply.shown.starts_with("Sondaline Server on port ")) << reply.shown;
  if (bySignal) {
    ASSERT_TRUE(child->sendSignal(SIGTERM));
  } else {
    // The channel takes the stop word in capitals as well, and replies just as the terminal would.
    ASSERT_TRUE(console.exchange("STOP", reply, error)) << error;
    EXPECT_EQ(reply.shown, "stopping\n");
  }
  EXPECT_EQ(child->waitForExit(kWait), 0);
  EXPECT_TRUE(child->output().ends_with(std::string(kClosedMessage) + "\n\nshutting down\n"))
      << child->output();
  // Once the server has exited, the channel no longer answers.
  EXPECT_FALSE(console.exchange("status", reply, error));
}

INSTANTIATE_TEST_SUITE_P(By, SondalinedWithInputClosed, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names the two instances ConsoleStop and Sigterm after the parameter.
                           return info.param ? "Sigterm" : "ConsoleStop";
                         });

TEST_F(Sondalined, SettingOverridesAreStoredInOrderAndThePasswordOnlyAsItsHash) {
  // These cases cover the following: only the first '=' splits, so motd becomes "a=b"; "custom="
  // stores an empty value; "novalue", which has no '=', stores nothing and does not stop start-up;
  // the later name overrides the earlier one; and the password is stored hashed.
  auto child = start({"--set", "motd=a=b", "--set", "custom=", "--set", "novalue", "--set",
                      "name=first", "--set", "name=second", "--set", "password=hunter2"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
  child->writeInput("stop\n");
  // The child has exited before the test opens the same database file below.
  ASSERT_EQ(child->waitForExit(kWait), 0) << child->output();

  Store store;
  ASSERT_TRUE(store.open(dataDir_ + "sondaline.db"));
  EXPECT_EQ(store.getSetting("motd", "-"), "a=b");
  EXPECT_EQ(store.getSetting("custom", "missing"), "");
  EXPECT_EQ(store.getSetting("novalue", "missing"), "missing");
  EXPECT_EQ(store.getSetting("name", "-"), "second");
  const std::string password = store.getSetting("password", "");
  EXPECT_NE(password, "hunter2");
  EXPECT_TRUE(verifyPassword(password, "hunter2")) << password;
}

TEST_F(Sondalined, TheUpdateCheckRunsUnlessSwitchedOff) {
  // A plain-http update server is refused before any connection is tried, so the
  // message shows that the check ran with the configured URL.
  const std::string url = "update_url=http://127.0.0.1:9";
  // The output must begin with this line, ahead of the banner, when the check runs.
  const std::string problem = "update server url must use https: http://127.0.0.1:9";
  const struct {
    std::vector<std::string> extra;
    bool noUpdate;
    bool checked;
  } cases[] = {
      {{"--set", url}, false, true},
      {{"--set", url}, true, false},
      {{"--set", url, "--set", "auto_update=0"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra) + (c.noUpdate ? " --no-update" : ""));
    auto child = start(c.extra, c.noUpdate);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitForOutput(kBannerEnd, kWait)) << child->output();
    child->writeInput("stop\n");
    EXPECT_EQ(child->waitForExit(kWait), 0);
    const std::string& out = child->output();
    if (c.checked) {
      EXPECT_TRUE(out.starts_with(problem)) << out;
    } else {
      EXPECT_TRUE(out.starts_with(banner())) << out;
    }
  }
}

TEST_F(Sondalined, ADatabaseThatCannotBeOpenedEndsStartUp) {
  // A directory in the way of the database file.
  ASSERT_TRUE(std::filesystem::create_directories(dataDir_ + "sondaline.db"));
  auto child = start({});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->waitForExit(kWait), 1);
  EXPECT_EQ(child->output(), "cannot open " + dataDir_ + "sondaline.db\n");
}

TEST_F(Sondalined, APortInUseEndsStartUp) {
  // Held the way the server binds it (dual-stack, every address) until the child is done.
  UdpSocket holder;
  // The test runs the server only while holder keeps the port bound; otherwise the test fails
  // without starting a child.
  if (holder.open("", port_)) {
    auto child = start({});
    EXPECT_TRUE(child);
    if (child) {
      EXPECT_EQ(child->waitForExit(kWait), 1);
      EXPECT_EQ(child->output(), "could not listen on port " + std::to_string(port_) + "\n");
    }
  } else {
    ADD_FAILURE() << "could not hold port " << port_ << ": " << holder.lastError();
  }
}

// A damaged identity is refused and kept for the operator to restore; clearing it
// makes a new one, whose fingerprint the log names.
TEST_F(Sondalined, ADamagedIdentityEndsStartUpAndIsKeptUntilCleared) {
  ASSERT_TRUE(std::filesystem::create_directories(dataDir_));
  // The server refuses this stored value at start-up, as the message expected below shows.
  const std::string damaged = "SDID1:" + std::string(88, 'A').replace(10, 3, "!?#") + ":0";
  {
    Store store;
    ASSERT_TRUE(store.open(dataDir_ + "sondaline.db"));
    ASSERT_TRUE(store.setSetting("identity", damaged));
  }
  auto child = start({});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->waitForExit(kWait), 1);
  EXPECT_EQ(child->output(),
            "the stored server identity does not parse; it was left unchanged: restore it from "
            "a backup, or clear it to make a new one (see the README)\n");
  {
    Store store;
    ASSERT_TRUE(store.open(dataDir_ + "sondaline.db"));
    // The refused value must still be in the database exactly as it was written.
    EXPECT_EQ(store.getSetting("identity", ""), damaged);
  }

  // An empty identity setting makes the server create a new identity, which must parse and whose
  // fingerprint the log must name.
  auto cleared = start({"--set", "identity="});
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(cleared->waitForOutput(kBannerEnd, kWait)) << cleared->output();
  cleared->writeInput("stop\n");
  EXPECT_EQ(cleared->waitForExit(kWait), 0);
  Store store;
  ASSERT_TRUE(store.open(dataDir_ + "sondaline.db"));
  const std::optional<Identity> made = Identity::parse(store.getSetting("identity", ""));
  ASSERT_TRUE(made.has_value());
  EXPECT_NE(test::readFileText(dataDir_ + "sondalined.log")
                .find("[server] created a new server identity, key fingerprint " +
                      identityFingerprint(made->publicKey) + "\n"),
            std::string::npos);
}

// Two servers on one database would each trust their own view of who is admin. The
// lock goes with the process, however it ends.
TEST_F(Sondalined, ASecondServerOnTheSameDataDirectoryIsRefused) {
  auto first = start({});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->waitForOutput(kBannerEnd, kWait)) << first->output();
  // The refused second server must not write to the first one's log.
  const std::string logBefore = test::readFileText(dataDir_ + "sondalined.log");

  // On another port, so only the data directory can be what refuses it.
  auto second =
      ChildProcess::start(SONDALINED_PATH, {"--data-dir", dataDir_, "--quiet", "--no-update",
                                            "--port", std::to_string(test::freeUdpPort())});
  ASSERT_TRUE(second);
  // The second server is refused with exit status 1, and the message names the data directory.
  EXPECT_EQ(second->waitForExit(kWait), 1);
  EXPECT_EQ(second->output(),
            "another sondalined is already using the data directory " + dataDir_ + "\n");
  EXPECT_EQ(test::readFileText(dataDir_ + "sondalined.log"), logBefore);

  // A kill gives the server no chance to clean up, yet the lock must still be released so that the
  // third server can start.
  ASSERT_TRUE(first->kill());
  // Any exit status is accepted; only the end of the process matters here.
  ASSERT_TRUE(first->waitForExit(kWait).has_value());
  auto third = start({});
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->waitForOutput(kBannerEnd, kWait)) << third->output();
  third->writeInput("stop\n");
  EXPECT_EQ(third->waitForExit(kWait), 0);
}

TEST_F(Sondalined, AnEmptyDataDirMeansTheCurrentDirectory) {
  // "--data-dir" is the last argument, with no value after it, so the data directory is empty; the
  // child runs in the temporary directory.
  auto child = ChildProcess::start(
      SONDALINED_PATH, {"--quiet", "--no-update", "--port", std::to_string(port_), "--data-dir"},
      temp_.path());
  ASSERT_TRUE(child);
  // The banner shows the bare file name, with no directory in front of it.
  ASSERT_TRUE(child->waitForOutput("settings and chat: sondaline.db\n", kWait)) << child->output();
  child->writeInput("stop\n");
  EXPECT_EQ(child->waitForExit(kWait), 0);
  EXPECT_TRUE(exists(temp_.path() + "sondaline.db"));
  EXPECT_TRUE(exists(temp_.path() + "sondalined.log"));
}

}  // namespace
}  // namespace sondaline
