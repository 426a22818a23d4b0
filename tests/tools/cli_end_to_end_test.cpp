// Runs the real sondaline-cli against the real sondalined.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/chat_client.h"
#include "tests/e2e/server_process.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = test::kProcessWait;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets its own temporary folder and UDP port, shared by the server and every CLI it
// starts. SetUp aborts the test if the folder could not be made or no port was found, and pairs
// netStart with the netStop in TearDown.
class CliAgainstServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(netStart());
  }
  void TearDown() override { netStop(); }

  // Starts sondalined on the test's port with its data in `dataFolder`, sign-in without
  // a ticket allowed and `settings` as further --set values.
  void startServer(const std::string& dataFolder, const std::vector<std::string>& settings = {}) {
    std::vector<std::string> all = {"require_steam=0"};
    all.insert(all.end(), settings.begin(), settings.end());
    // The folder name is appended to the temporary path as given, so callers pass it with a
    // trailing slash: "data/" becomes "<tmp>/data/". The server's failure text is printed only
    // when the start fails.
    ASSERT_TRUE(server_.start(dir_.path() + dataFolder, all, port_)) << server_.failureText();
  }

  // The server must end with status 0; any other status fails the test and shows the server's
  // failure text.
  void stopServer() { ASSERT_EQ(server_.stop(), 0) << server_.failureText(); }

  // The identity file is named after the user, so a second run as the same name reuses that key.
  // The known-servers file is shared by every CLI in the test, so a fingerprint remembered by one
  // run is checked by the next. Each exec line becomes its own "--exec" pair, in order, and
  // `extra` goes last. The result is empty if the process could not be started.
  std::optional<ChildProcess> startCli(const std::string& name,
                                       const std::vector<std::string>& execLines,
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"127.0.0.1:" + std::to_string(port_),
                                     "--name",
                                     name,
                                     "--identity",
                                     dir_.path() + name + ".identity",
                                     "--known-servers",
                                     knownServersPath()};
    for (const std::string& line : execLines) {
      args.push_back("--exec");
      args.push_back(line);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess::start(SONDALINE_CLI_PATH, args);
  }

  // Waits for the CLI to end while `peer` keeps answering the server.
  std::optional<int> finish(ChildProcess& cli, ChatClient* peer) {
    // The wait is sliced into 10 ms steps so a peer can poll without blocking between them. With a
    // null peer it only waits. If the CLI has not ended by the deadline the result is empty, which
    // compares unequal to every status.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const std::optional<int> code = cli.waitForExit(10ms)) return code;
      if (peer) peer->poll(0);
    }
    return std::nullopt;
  }

  // The first queued command named `name` whose `key` is `value`, pumping until it
  // arrives; it stays queued.
  static std::optional<Command> seen(ChatClient& peer, const std::string& name,
                                     const std::string& key, const std::string& value) {
    // Every pump rescans the whole queue, so a command that arrived earlier also counts. After
    // 5000 ms without a match `found` stays empty; the return value of pumpUntil is ignored
    // because `found` already says whether a match was seen.
    std::optional<Command> found;
    (void)peer.pumpUntil(
        [&] {
          for (const Command& command : peer.notifications()) {
            // Values are compared as text, so numeric fields such as a clid are passed in their
            // text form.
            if (command.name() == name && command.getString(key) == value) {
              found = command;
              return true;
            }
          }
          return false;
        },
        5000);
    return found;
  }

  std::string knownServersPath() const { return dir_.path() + "known_servers"; }

  test::TempDir dir_;
  // The port is chosen when the fixture is built, before SetUp runs; 0 means no free port was
  // found.
  const uint16_t port_ = test::freeUdpPort();
  test::ServerProcess server_;
};

// --console attaches to the running server's operator console through its data directory.
TEST_F(CliAgainstServer, ConsoleAttachRunsLinesAsTheServersTerminalDoes) {
  startServer("console/");
  const std::string dataDir = dir_.path() + "console";  // the "/" is added as by the server
  // The server's own answer to "help" is the reference, so the attached console must reproduce it
  // byte for byte.
  const std::string help = server_.command("help");
  ASSERT_TRUE(help.starts_with("Commands:\n")) << help;

  auto exec = ChildProcess::start(SONDALINE_CLI_PATH,
                                  {"--console", dataDir, "--exec", "help", "--exec", "frobnicate"});
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->waitForExit(kWait), 1);  // one line failed
  // The output is the full help text followed by a single error line for the unknown command.
  EXPECT_EQ(exec->output(), help + "error: unknown command 'frobnicate'. Try help.\n");

  // Lines from a pipe: no prompt, and "stop" shuts the server down.
  const std::string channels = server_.command("channels");
  auto piped = ChildProcess::start(SONDALINE_CLI_PATH, {"--console", dataDir});
  ASSERT_TRUE(piped);
  // The output holds only the channel list and "stopping": the blank line gives nothing, and
  // "status" after "stop" gives nothing either.
  ASSERT_TRUE(piped->writeInput("channels\n\nstop\nstatus\n"));
  piped->closeInput();
  EXPECT_EQ(piped->waitForExit(kWait), 0);
  EXPECT_EQ(piped->output(), channels + "stopping\n");
  EXPECT_EQ(server_.stop(), 0) << server_.failureText();

  // With the server stopped there is nothing to attach to, so the CLI ends with status 1 and asks
  // whether the server is running.
  auto nobody = ChildProcess::start(SONDALINE_CLI_PATH, {"--console", dataDir, "--exec", "help"});
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->waitForExit(kWait), 1);
  EXPECT_TRUE(contains(nobody->output(), "is sondalined running with this data directory?"))
      << nobody->output();
}

TEST_F(CliAgainstServer, ExecLinesReachTheOtherClientAndTheStatusIsZero) {
  startServer("data/");
  auto bob = test::signedInClient(server_.endpoint(), "Bob", 3);
  ASSERT_NE(bob, nullptr);

  // "/msg bob" and "/join music" are lower case, but the output names Bob and #Music, so the
  // server matches these names without regard to case.
  auto cli = startCli("Ann", {"hello from ann", "/msg bob psst", "/create Music", "/join music"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(finish(*cli, bob.get()), 0) << cli->output();

  const std::string& out = cli->output();
  EXPECT_TRUE(contains(out, "connected to Sondaline Server\n")) << out;
  EXPECT_TRUE(contains(out, "you are Ann in #Lobby\nhere with you: Bob\n")) << out;
  EXPECT_TRUE(contains(out, "] <Ann> hello from ann\n")) << out;
  EXPECT_TRUE(contains(out, "] [private to Bob] <Ann> psst\n")) << out;
  EXPECT_TRUE(contains(out, "* channel #Music was created\n")) << out;
  EXPECT_TRUE(contains(out, "* you moved to #Music\n")) << out;

  // Ann's clid comes from her join notice, so the later move and leave notices can be matched to
  // her.
  const std::optional<Command> joined = seen(*bob, "userjoined", "name", "Ann");
  ASSERT_TRUE(joined);
  const std::string annClid = joined->getString("clid");
  const std::optional<Command> said = seen(*bob, "chat", "msg", "hello from ann");
  ASSERT_TRUE(said);
  // The channel line and the private line arrive with different scope values, 2 and 1.
  EXPECT_EQ(said->getInt("scope"), 2);
  EXPECT_EQ(said->getString("from"), "Ann");
  const std::optional<Command> whispered = seen(*bob, "chat", "msg", "psst");
  ASSERT_TRUE(whispered);
  EXPECT_EQ(whispered->getInt("scope"), 1);
  EXPECT_EQ(whispered->getUint("target"), bob->clid());
  EXPECT_TRUE(seen(*bob, "usermoved", "clid", annClid));
  // After its exec lines the CLI leaves on its own, and Bob sees that departure with reason 0.
  const std::optional<Command> left = seen(*bob, "userleft", "clid", annClid);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->getInt("reason"), 0);
}

TEST_F(CliAgainstServer, RefusedLinesShowTheReasonAndTheStatusIsOne) {
  startServer("data/");
  // The first user is the admin, so Ann is not.
  auto bob = test::signedInClient(server_.endpoint(), "Bob", 3);
  ASSERT_NE(bob, nullptr);

  // Bob signed in first, so Ann's kick is refused. Any refused line makes the status 1.
  auto cli = startCli("Ann", {"/kick Bob", "/join Nowhere", "still here"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(finish(*cli, bob.get()), 1) << cli->output();
  const std::string& out = cli->output();
  // Each exec line is echoed with "> " before its result, so the error can be tied to the line
  // that caused it.
  EXPECT_TRUE(contains(out, "> /kick Bob\nerror: only admins can kick\n")) << out;
  EXPECT_TRUE(contains(out, "error: there is no channel called Nowhere\n")) << out;
  // A failed line does not stop the ones after it.
  EXPECT_TRUE(seen(*bob, "chat", "msg", "still here"));
  // Bob is still connected, which shows the kick was not carried out.
  EXPECT_TRUE(bob->isConnected());
}

TEST_F(CliAgainstServer, InteractiveLinesAreSentUntilQuitOrTheEndOfInput) {
  startServer("data/");
  auto bob = test::signedInClient(server_.endpoint(), "Bob", 3);
  ASSERT_NE(bob, nullptr);
  // One case ends with "/quit" and a message, the other by closing standard input.
  for (const bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "/quit" : "end of input");
    // The previous case's client may still be leaving, so each case has its own name.
    auto cli = startCli(quit ? "Ann" : "Cy", {});
    ASSERT_TRUE(cli);
    // Typing starts only after the sign-in summary is printed.
    ASSERT_TRUE(cli->waitForOutput("here with you: ", kWait)) << cli->output();
    const std::string text = quit ? "typed by ann" : "typed before the end";
    cli->writeInput(text + "\n" + (quit ? "/quit see you\n" : ""));
    // Without "/quit", the test first confirms that Bob received the text and only then closes
    // input, so the check that follows is about the departure alone.
    if (!quit) {
      ASSERT_TRUE(seen(*bob, "chat", "msg", text));
      cli->closeInput();
    }
    EXPECT_EQ(finish(*cli, bob.get()), 0) << cli->output();
    EXPECT_TRUE(seen(*bob, "chat", "msg", text));
    // The "/quit" text becomes the leave message; the departure at end of input carries "left".
    const std::optional<Command> left = seen(*bob, "userleft", "msg", quit ? "see you" : "left");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->getInt("reason"), 0);
    // The queue is cleared so the next case cannot match this case's notices.
    bob->notifications().clear();
  }
}

TEST_F(CliAgainstServer, RefusesToSignInWhenTheServerKeyChanged) {
  startServer("first/");
  auto first = startCli("Ann", {"/who"});
  ASSERT_TRUE(first);
  ASSERT_EQ(finish(*first, nullptr), 0) << first->output();
  EXPECT_TRUE(contains(first->output(), "first visit to 127.0.0.1:" + std::to_string(port_) +
                                            "; its key fingerprint is "))
      << first->output();

  auto again = startCli("Ann", {"/who"});
  ASSERT_TRUE(again);
  ASSERT_EQ(finish(*again, nullptr), 0) << again->output();
  EXPECT_FALSE(contains(again->output(), "first visit")) << again->output();
  // The file is saved here to show that the later refusal leaves it unchanged.
  const std::string remembered = test::readFileText(knownServersPath());

  // Same address, new data folder: a server with another identity key.
  stopServer();
  startServer("second/");
  auto refused = startCli("Ann", {"/who"});
  ASSERT_TRUE(refused);
  // On a key mismatch the CLI prints a warning, never connects and ends with status 1.
  EXPECT_EQ(finish(*refused, nullptr), 1) << refused->output();
  const std::string& out = refused->output();
  EXPECT_TRUE(contains(out, "WARNING: the key of 127.0.0.1:" + std::to_string(port_) +
                                " is not the one remembered."))
      << out;
  EXPECT_TRUE(contains(out, "offered fingerprint:")) << out;
  EXPECT_FALSE(contains(out, "connected to")) << out;
  EXPECT_EQ(test::readFileText(knownServersPath()), remembered);
}

TEST_F(CliAgainstServer, SignsInWithTheServerPasswordAndShowsARefusal) {
  startServer("data/", {"password=open sesame"});
  const struct {
    std::vector<std::string> extra;
    int status;
    const char* expected;
  } cases[] = {
      {{}, 1, "error: sign-in refused: wrong server password\n"},
      {{"--password", "wrong"}, 1, "error: sign-in refused: wrong server password\n"},
      {{"--password", "open sesame"}, 0, "you are Ann (admin) in #Lobby\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    auto cli = startCli("Ann", {"/who"}, c.extra);
    ASSERT_TRUE(cli);
    EXPECT_EQ(finish(*cli, nullptr), c.status) << cli->output();
    EXPECT_TRUE(contains(cli->output(), c.expected)) << cli->output();
  }
}

}  // namespace
}  // namespace sondaline
