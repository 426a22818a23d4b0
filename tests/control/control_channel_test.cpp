// The channel with a stand-in dispatcher, over real connections (a socket in a temporary
// directory, or a named pipe on Windows).

#include "control/control_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_client.h"
#include "tests/support/local_stream.h"
#include "tests/support/platform.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

using namespace std::chrono_literals;

// A raw connection, for what a well-behaved client never sends.
class RawPeer {
 public:
  // Connects on construction; connected reports whether that worked.
  explicit RawPeer(const std::string& address) : stream_(address) {}

  [[nodiscard]] bool connected() const { return stream_.connected(); }
  bool send(std::string_view bytes) { return stream_.send(bytes); }
  // Reads until `count` replies arrived or the connection ended or 10 s passed.
  std::vector<ReceivedReply> read(size_t count) {
    std::vector<ReceivedReply> replies;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Parsed replies are taken first; only when none is complete does it wait up to 100 ms for
    // more bytes. An empty chunk means that wait timed out and the loop goes on; nullopt means the
    // connection ended.
    while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
      ReceivedReply reply;
      if (reader_.next(reply) == ReplyReader::Status::Reply) {
        replies.push_back(reply);
        continue;
      }
      const std::optional<std::string> got = stream_.receive(100ms);
      if (!got) break;
      reader_.feed(*got);
    }
    return replies;
  }
  // True when the server closed the connection within 10 s.
  bool closedByServer() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Any data means the connection is still open; an empty chunk is a wait that ended with
      // nothing, so the loop keeps waiting.
      const std::optional<std::string> got = stream_.receive(100ms);
      if (!got) return true;
      if (!got->empty()) return false;
    }
    return false;
  }
  // Ends what this side sends; replies can still come. False where there is no
  // half-close.
  bool finishSending() { return stream_.finishSending(); }

 private:
  test::LocalStream stream_;
  // Keeps bytes between calls, so a reply split across receives is still parsed.
  ReplyReader reader_;
};

// Each test gets a channel listening in its own temporary directory, started in SetUp before the
// test body runs.
class ControlChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    std::string error;
    ASSERT_TRUE(channel_.start(temp_.path(), dispatcher(), error)) << error;
  }

  ControlDispatch dispatcher() {
    // Records each line and replies 'ran <line>', failing 'bad' and giving an empty line an empty
    // reply; the mutex guards seen_, which the channel fills while the test thread reads it.
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      seen_.push_back(line);
      return ControlReply{line != "bad", line.empty() ? "" : "ran " + line};
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string path() const { return controlAddress(temp_.path()); }

  // One exchange through a fresh client.
  ReceivedReply ask(const std::string& line) {
    // A new client on each call, so every ask also shows the channel still accepts connections.
    ControlClient client;
    std::string error;
    ReceivedReply reply;
    EXPECT_TRUE(client.connect(temp_.path(), error)) << error;
    EXPECT_TRUE(client.exchange(line, reply, error)) << error;
    return reply;
  }

  test::TempDir temp_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  ControlChannel channel_;
};

TEST_F(ControlChannelTest, TwoConsolesAtOnceEachGetTheirOwnRepliesInOrder) {
  RawPeer first(path());
  RawPeer second(path());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  // The first holds half a line; the second is served meanwhile.
  ASSERT_TRUE(first.send("one\nha"));
  ASSERT_TRUE(second.send("two\nbad\n\n"));
  // Three replies, the empty line's included; the failed one is shown with an 'error: ' prefix.
  const std::vector<ReceivedReply> secondReplies = second.read(3);
  ASSERT_EQ(secondReplies.size(), 3u);
  EXPECT_EQ(secondReplies[0].shown, "ran two\n");
  EXPECT_EQ(secondReplies[1].shown, "error: ran bad\n");
  EXPECT_FALSE(secondReplies[1].ok);
  EXPECT_EQ(secondReplies[2].shown, "");
  // 'ha' and 'lf' join across sends into the line 'half'.
  ASSERT_TRUE(first.send("lf\n"));
  const std::vector<ReceivedReply> firstReplies = first.read(2);
  ASSERT_EQ(firstReplies.size(), 2u);
  EXPECT_EQ(firstReplies[0].shown, "ran one\n");
  EXPECT_EQ(firstReplies[1].shown, "ran half\n");
}

TEST_F(ControlChannelTest, AConsoleThatLeavesMidLineRunsNothingOfThatLine) {
  {
    RawPeer leaving(path());
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(leaving.send("whole\nsay hel"));
    // Waiting for one reply ensures the channel has read this connection, the unfinished 'say hel'
    // included, before it leaves.
    ASSERT_EQ(leaving.read(1).size(), 1u);
  }
  {
    RawPeer vanishing(path());  // gone before it was even read
    ASSERT_TRUE(vanishing.send("kick some"));
  }
  // A fresh exchange after both leave shows the channel still serves.
  EXPECT_EQ(ask("after").shown, "ran after\n");
  std::vector<std::string> ran = seen();
  // Sorted, because lines from separate connections may run in any order.
  std::sort(ran.begin(), ran.end());
  // Only complete lines ran; neither unfinished line reached the dispatcher.
  EXPECT_EQ(ran, (std::vector<std::string>{"after", "whole"}));
}

TEST_F(ControlChannelTest, AClientThatEndsItsInputStillGetsTheReply) {
  RawPeer halfClosed(path());
  ASSERT_TRUE(halfClosed.connected());
  ASSERT_TRUE(halfClosed.send("last words\n"));
  if (!halfClosed.finishSending()) GTEST_SKIP() << "a Windows pipe has no half-close";
  // Another client is served while the half-closed one waits for its reply.
  EXPECT_EQ(ask("after").shown, "ran after\n");
  const std::vector<ReceivedReply> replies = halfClosed.read(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].shown, "ran last words\n");
  // Once its last reply is sent, a client whose input ended is disconnected by the server.
  EXPECT_TRUE(halfClosed.closedByServer());
}

TEST_F(ControlChannelTest, ALineTooLongIsRefusedAndTheConnectionGoesOn) {
  RawPeer peer(path());
  ASSERT_TRUE(peer.connected());
  // Sent from a thread: the line is larger than the socket buffers.
  std::thread sender([&peer] { peer.send(std::string(300000, 'x') + "\nnext\n"); });
  // 300000 bytes is far over the 16384-byte limit; the oversized line gets one failed reply and
  // the line after it is still read.
  const std::vector<ReceivedReply> replies = peer.read(2);
  sender.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].shown, "error: line too long (the limit is 16384 bytes)\n");
  EXPECT_EQ(replies[1].shown, "ran next\n");
  // The oversized line is never dispatched.
  EXPECT_EQ(seen(), std::vector<std::string>{"next"});
}

TEST_F(ControlChannelTest, AClientThatDoesNotReadHoldsUpOnlyItself) {
  RawPeer greedy(path());
  ASSERT_TRUE(greedy.connected());
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + "\n";
  // Sent from a thread: greedy reads nothing until later, so its sends block once the buffers
  // fill.
  std::thread sender([&] { greedy.send(many); });
  // Served while greedy's replies pile up unread.
  EXPECT_EQ(ask("meanwhile").shown, "ran meanwhile\n");
  const std::vector<ReceivedReply> replies = greedy.read(3000);
  sender.join();
  ASSERT_EQ(replies.size(), 3000u);
  // All 3000 lines ran, up to the last.
  EXPECT_EQ(replies.back().shown, "ran line 2999\n");
}

TEST_F(ControlChannelTest, TheAddressIsOwnerOnlyAndGoesAwayOnStop) {
  EXPECT_TRUE(test::isOwnerOnly(path()));

  RawPeer attached(path());
  ASSERT_TRUE(attached.connected());
  ASSERT_TRUE(attached.send("here\n"));
  ASSERT_EQ(attached.read(1).size(), 1u);
  // Stopping closes open connections and removes the address.
  channel_.stop();
  EXPECT_TRUE(attached.closedByServer());
  EXPECT_FALSE(test::localAddressExists(path()));
  channel_.stop();  // again: nothing happens
}

TEST_F(ControlChannelTest, ALiveChannelIsNotTakenOver) {
  ControlChannel second;
  std::string error;
  // A second channel on the same directory is refused while the first listens, and its error names
  // another process.
  EXPECT_FALSE(second.start(temp_.path(), dispatcher(), error));
  EXPECT_NE(error.find("another process"), std::string::npos) << error;
  // The refusal leaves the first channel working.
  EXPECT_EQ(ask("still").shown, "ran still\n");

  channel_.stop();
  // Once the first stops, the same directory can be taken.
  EXPECT_TRUE(second.start(temp_.path(), dispatcher(), error)) << error;
  EXPECT_EQ(ask("taken").shown, "ran taken\n");
}

TEST_F(ControlChannelTest, ALeftoverSocketIsReplacedButNothingElse) {
  channel_.stop();
  // A socket left by a process that ended: nobody listens on it any more.
  if (!test::leaveStaleSocket(path())) {
    GTEST_SKIP() << "a Windows pipe ends with its process: nothing is left over";
  }
  ControlChannel second;
  std::string error;
  // The stale socket is replaced and the new channel serves.
  EXPECT_TRUE(second.start(temp_.path(), dispatcher(), error)) << error;
  EXPECT_EQ(ask("taken").shown, "ran taken\n");
  second.stop();

  // Anything else in the way is left alone.
  std::ofstream(path()) << "not a socket";
  // A regular file at the address makes start fail and say so, and the file's contents stay as
  // they were.
  EXPECT_FALSE(second.start(temp_.path(), dispatcher(), error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  EXPECT_EQ(test::readFileText(path()), "not a socket");
}

// Another user is kept out by the owner-only address and, should the file modes be
// loosened, by the peer check.
TEST_F(ControlChannelTest, AnotherUserIsRefused) {
  const std::string address = path();
  // 2 no connection, 3 refused with the message, 4 anything else.
  const auto tryAsAnotherUser = [&address] {
    // runAsAnotherUser returns nothing when it cannot switch users, and the test then skips.
    return test::runAsAnotherUser([&address] {
      test::LocalStream stream(address);
      if (!stream.connected()) return 2;
      (void)stream.send("status\n");
      std::string reply;
      // Reads until the server closes or a 10 s wait brings nothing.
      for (std::optional<std::string> got; (got = stream.receive(10s)) && !got->empty();) {
        reply += *got;
      }
      return reply.find("error: only the user running the server") != std::string::npos ? 3 : 4;
    });
  };
  const std::optional<int> closed = tryAsAnotherUser();
  if (!closed) {
    GTEST_SKIP() << "needs root to act as another user (POSIX); on Windows the pipe's access "
                    "list names only the current user, which TheAddressIsOwnerOnly checks";
  }
  // With the owner-only modes in place, the other user cannot even connect.
  EXPECT_EQ(*closed, 2);
  using std::filesystem::perms;
  // Loosen the directory and the address so another user can connect, leaving only the server's
  // peer check to refuse.
  std::filesystem::permissions(temp_.path(), perms::owner_all | perms::group_read |
                                                 perms::group_exec | perms::others_read |
                                                 perms::others_exec);
  std::filesystem::permissions(address, perms::owner_read | perms::owner_write | perms::group_read |
                                            perms::group_write | perms::others_read |
                                            perms::others_write);
  EXPECT_EQ(tryAsAnotherUser(), 3);
  // The refused request never reached the dispatcher.
  EXPECT_TRUE(seen().empty());
  // The owner is still served afterwards.
  EXPECT_EQ(ask("owner").shown, "ran owner\n");
}

}  // namespace
}  // namespace sondaline
