/*
 * Drives runConsoleLoop through ConsoleHarness, which feeds console input through a pipe that the
 * test writes and closes, collects output in a temporary file that is read back after the loop
 * returns, and stands in for the server with a running flag, a stop flag and a dispatcher that
 * records each line. Each test checks which ConsoleEnd the loop returns, which lines reached the
 * dispatcher, and the exact bytes printed, prompts included. Tests that must act while the loop
 * waits call runAsync and poll the future with short timeouts; run gives the loop five seconds and
 * then sets the stop flag.
 */
#include "app/console_loop.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_pipe.h"

namespace sondaline {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Console input through a pipe, output into memory, a fake server flag and a
// dispatcher that records what it was given.
class ConsoleHarness {
 public:
  ConsoleHarness() {
    // Binary mode keeps reply bytes such as the embedded NUL unchanged. A failed open aborts
    // because gtest's ASSERT macros cannot be used in a constructor.
    out_ = std::fopen((outDir_.path() + "out").c_str(), "w+b");
    if (out_ == nullptr) std::abort();
    hooks_.serverRunning = [this] { return running.load(); };
    // Every line is recorded exactly as the loop passes it, before any reply is made; with no
    // reply function set, the dispatcher answers with a default LineReply.
    hooks_.dispatch = [this](const std::string& line) {
      dispatched.push_back(line);
      return reply ? reply(line) : LineReply{};
    };
  }
  ~ConsoleHarness() {
    // A test that failed early must not leave the loop waiting forever.
    stop = true;
    // The loop thread writes to out_ until it returns, so it must have finished before the file is
    // closed below.
    if (loop_.valid()) loop_.wait();
    closeInput();
    std::fclose(out_);
  }
  ConsoleHarness(const ConsoleHarness&) = delete;
  ConsoleHarness& operator=(const ConsoleHarness&) = delete;

  void input(std::string_view text) { ASSERT_TRUE(pipe_.write(text)); }
  void closeInput() { pipe_.closeWriter(); }
  // Runs the loop to its end; a loop that keeps waiting is a failure and is stopped.
  ConsoleEnd run() {
    runAsync();
    if (loop_.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the console loop did not return";
      // Setting stop lets the get() below return; without it, a hung loop would block the test
      // forever.
      stop = true;
    }
    return loop_.get();
  }
  // Runs the loop on another thread, so the test can act while it waits.
  std::future<ConsoleEnd>& runAsync() {
    // The LineReader is built inside the task, so it lives exactly as long as this run of the
    // loop.
    loop_ = std::async(std::launch::async, [this] {
      LineReader reader(pipe_.readEnd());
      return runConsoleLoop(reader, out_, stop, hooks_, 5ms);
    });
    return loop_;
  }
  // Only valid once the loop has returned.
  std::string output() {
    // Bytes still in the FILE buffer are not yet in the file that readFileText opens by path.
    std::fflush(out_);
    return test::readFileText(outDir_.path() + "out");
  }

  // These are atomic because the loop thread reads them while the test thread sets them;
  // dispatched is read only after the loop has returned.
  std::atomic<bool> running{true};
  std::atomic<bool> stop{false};
  std::function<LineReply(const std::string&)> reply;
  std::vector<std::string> dispatched;

 private:
  test::TempDir outDir_;
  test::TestPipe pipe_;
  FILE* out_ = nullptr;
  ConsoleLoopHooks hooks_;
  std::future<ConsoleEnd> loop_;
};

// The leading newline moves the message off the line that holds the unanswered prompt.
constexpr const char* kClosedMessage = "\nconsole closed, server still running. Ctrl+C to stop.\n";

TEST(ConsoleLoop, PromptsDispatchesUntrimmedAndPrintsReplies) {
  ConsoleHarness h;
  h.reply = [](const std::string& line) {
    if (line == "  Help ") return LineReply{true, "some help"};
    if (line == "bad") return LineReply{false, "unknown command"};
    if (line == "zero") return LineReply{true, std::string("a\0b", 3)};
    return LineReply{true, ""};
  };
  // The reader strips the "\r\n" from the STOP line but keeps its spaces and tab, and "never" is
  // not read once the stop word ends the loop. The expected output shows this: an empty reply
  // prints nothing, so two prompts run together; a failed reply gains "error: "; and the s literal
  // keeps the NUL in the expected string.
  h.input("  Help \nbad\n\nzero\n \tSTOP \r\nnever\n");
  EXPECT_EQ(h.run(), ConsoleEnd::StopWord);
  EXPECT_EQ(h.dispatched, (std::vector<std::string>{"  Help ", "bad", "", "zero", " \tSTOP "}));
  EXPECT_EQ(h.output(), "> some help\n> error: unknown command\n> > a\0b\n> "s);
}

// The stop words are matched as whole lines, ignoring case and surrounding whitespace; any other
// text is an ordinary command.
TEST(ConsoleLoop, OnlyAWholeStopWordEndsTheLoop) {
  const struct {
    const char* line;
    bool ends;
  } cases[] = {
      {"stop", true},      {"QUIT", true},   {"  Exit\t", true},  {"stopx", false},
      {"stop now", false}, {"s top", false}, {"\"stop\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConsoleHarness h;
    // "end" stands for a server that stopped running after a command.
    h.reply = [&h](const std::string& line) {
      // For each line that is not a stop word, the loop goes on to "end" and returns ServerStopped
      // without printing a third prompt, so the output is two prompts and two lines are
      // dispatched.
      if (line == "end") h.running = false;
      return LineReply{};
    };
    h.input(std::string(c.line) + "\nend\n");
    EXPECT_EQ(h.run(), c.ends ? ConsoleEnd::StopWord : ConsoleEnd::ServerStopped);
    EXPECT_EQ(h.dispatched.size(), c.ends ? 1u : 2u);
    EXPECT_EQ(h.output(), c.ends ? "> " : "> > ");
  }
}

TEST(ConsoleLoop, NoPromptWhenTheServerIsNotRunning) {
  ConsoleHarness h;
  // When the server is already down, the loop returns before it prompts or reads anything.
  h.running = false;
  h.input("help\n");
  EXPECT_EQ(h.run(), ConsoleEnd::ServerStopped);
  EXPECT_TRUE(h.dispatched.empty());
  EXPECT_EQ(h.output(), "");
}

TEST(ConsoleLoop, EndOfInputSaysSoOnceAndWaitsForTheStopFlag) {
  ConsoleHarness h;
  h.input("help\n");
  h.closeInput();
  auto& loop = h.runAsync();
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);  // still serving
  h.stop = true;
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), ConsoleEnd::InputClosed);
  // The loop prints one prompt before "help" and a second one before it meets end of input, then
  // the closed message once, and then it waits.
  EXPECT_EQ(h.output(), std::string("> > ") + kClosedMessage);
}

TEST(ConsoleLoop, EndOfInputWaitEndsWhenTheServerStops) {
  ConsoleHarness h;
  h.closeInput();
  auto& loop = h.runAsync();
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
  h.running = false;
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  // The loop reports InputClosed even though the server stopping is what ended the wait.
  EXPECT_EQ(loop.get(), ConsoleEnd::InputClosed);
  EXPECT_EQ(h.output(), std::string("> ") + kClosedMessage);
}

TEST(ConsoleLoop, TheStopFlagEndsAWaitingPromptWithoutTheClosedMessage) {
  ConsoleHarness h;
  auto& loop = h.runAsync();
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
  h.stop = true;
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), ConsoleEnd::Signalled);
  EXPECT_TRUE(h.dispatched.empty());
  EXPECT_EQ(h.output(), "> ");
}

TEST(ConsoleLoop, AServerThatStopsEndsAWaitingPrompt) {
  ConsoleHarness h;
  auto& loop = h.runAsync();
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
  h.running = false;
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), ConsoleEnd::ServerStopped);
  EXPECT_EQ(h.output(), "> ");
}

TEST(ConsoleLoop, AStopFlagSetDuringACommandEndsTheLoopAfterItsReply) {
  ConsoleHarness h;
  h.reply = [&h](const std::string&) {
    // The loop checks the flag only after the command returns: the reply is printed, but no new
    // prompt appears and "never" is not dispatched.
    h.stop = true;
    return LineReply{true, "done"};
  };
  h.input("status\nnever\n");
  EXPECT_EQ(h.run(), ConsoleEnd::Signalled);
  EXPECT_EQ(h.dispatched, std::vector<std::string>{"status"});
  EXPECT_EQ(h.output(), "> done\n");
}

TEST(ConsoleLoop, AnOverlongLineIsRefusedAndTheLoopGoesOn) {
  ConsoleHarness h;
  h.input(std::string(LineReader::kDefaultMaxLineBytes + 1, 'x') + "\nstop\n");
  EXPECT_EQ(h.run(), ConsoleEnd::StopWord);
  EXPECT_EQ(h.dispatched, std::vector<std::string>{"stop"});
  // The expected text spells out 16384, so it also pins the value of kDefaultMaxLineBytes; the
  // refused line is not dispatched.
  EXPECT_EQ(h.output(), "> error: line too long (the limit is 16384 bytes)\n> ");
}

}  // namespace
}  // namespace sondaline
