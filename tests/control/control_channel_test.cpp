// The channel with a stand-in dispatcher, over real sockets in a temporary directory.

#include "control/control_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_client.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

using namespace std::chrono_literals;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// A raw connection, for what a well-behaved client never sends.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_un address = addressOf(path);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` replies arrived or the connection ended or 10 s passed.
  std::vector<ReceivedReply> read(size_t count) {
    std::vector<ReceivedReply> replies;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
      ReceivedReply reply;
      if (reader_.next(reply) == ReplyReader::Status::Reply) {
        replies.push_back(reply);
        continue;
      }
      timeval wait{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0) break;
      if (got > 0) reader_.feed(std::string_view(chunk, static_cast<size_t>(got)));
    }
    return replies;
  }
  // True when the server closed the connection within 10 s.
  bool closedByServer() {
    timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // Ends what this side sends; replies can still come.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  ReplyReader reader_;
};

class ControlChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    std::string error;
    ASSERT_TRUE(channel_.start(temp_.path(), dispatcher(), error)) << error;
  }

  ControlDispatch dispatcher() {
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
  const std::vector<ReceivedReply> secondReplies = second.read(3);
  ASSERT_EQ(secondReplies.size(), 3u);
  EXPECT_EQ(secondReplies[0].shown, "ran two\n");
  EXPECT_EQ(secondReplies[1].shown, "error: ran bad\n");
  EXPECT_FALSE(secondReplies[1].ok);
  EXPECT_EQ(secondReplies[2].shown, "");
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
    ASSERT_EQ(leaving.read(1).size(), 1u);
  }
  {
    RawPeer vanishing(path());  // gone before it was even read
    ASSERT_TRUE(vanishing.send("kick some"));
  }
  // A client that ends its input after a whole line still gets the reply.
  RawPeer halfClosed(path());
  ASSERT_TRUE(halfClosed.send("last words\n"));
  halfClosed.finishSending();
  EXPECT_EQ(ask("after").shown, "ran after\n");
  const std::vector<ReceivedReply> replies = halfClosed.read(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].shown, "ran last words\n");
  std::vector<std::string> ran = seen();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"after", "last words", "whole"}));
}

TEST_F(ControlChannelTest, ALineTooLongIsRefusedAndTheConnectionGoesOn) {
  RawPeer peer(path());
  ASSERT_TRUE(peer.connected());
  // Sent from a thread: the line is larger than the socket buffers.
  std::thread sender([&peer] { peer.send(std::string(300000, 'x') + "\nnext\n"); });
  const std::vector<ReceivedReply> replies = peer.read(2);
  sender.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].shown, "error: line too long (the limit is 16384 bytes)\n");
  EXPECT_EQ(replies[1].shown, "ran next\n");
  EXPECT_EQ(seen(), std::vector<std::string>{"next"});
}

TEST_F(ControlChannelTest, AClientThatDoesNotReadHoldsUpOnlyItself) {
  RawPeer greedy(path());
  ASSERT_TRUE(greedy.connected());
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + "\n";
  std::thread sender([&] { greedy.send(many); });
  EXPECT_EQ(ask("meanwhile").shown, "ran meanwhile\n");
  const std::vector<ReceivedReply> replies = greedy.read(3000);
  sender.join();
  ASSERT_EQ(replies.size(), 3000u);
  EXPECT_EQ(replies.back().shown, "ran line 2999\n");
}

TEST_F(ControlChannelTest, SocketIsOwnerOnlyAndGoesAwayOnStop) {
  struct stat info {};
  ASSERT_EQ(::lstat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  RawPeer attached(path());
  ASSERT_TRUE(attached.connected());
  ASSERT_TRUE(attached.send("here\n"));
  ASSERT_EQ(attached.read(1).size(), 1u);
  channel_.stop();
  EXPECT_TRUE(attached.closedByServer());
  EXPECT_NE(::lstat(path().c_str(), &info), 0);
  channel_.stop();  // again: nothing happens
}

TEST_F(ControlChannelTest, ALiveChannelIsNotTakenOverButALeftoverSocketIs) {
  ControlChannel second;
  std::string error;
  EXPECT_FALSE(second.start(temp_.path(), dispatcher(), error));
  EXPECT_NE(error.find("another process"), std::string::npos) << error;
  EXPECT_EQ(ask("still").shown, "ran still\n");

  // A socket left by a process that ended: nobody listens on it any more.
  channel_.stop();
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = addressOf(path());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_TRUE(second.start(temp_.path(), dispatcher(), error)) << error;
  EXPECT_EQ(ask("taken").shown, "ran taken\n");
  second.stop();

  // Anything else in the way is left alone.
  ::close(::open(path().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(second.start(temp_.path(), dispatcher(), error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

// Shown as root only: another user is kept out by the file modes and, should the modes
// be loosened, by the peer check.
TEST_F(ControlChannelTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const sockaddr_un address = addressOf(path());
  // Exit code of a child that connects as `nobody`: 2 no connection, 3 refused with the
  // message, 4 anything else.
  const auto tryAsNobody = [&address] {
    const char line[] = "status\n";
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(5);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(2);
      }
      (void)::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
      char reply[256] = {};
      size_t have = 0;
      for (ssize_t got = 1; got > 0 && have < sizeof reply - 1; have += static_cast<size_t>(got)) {
        got = ::recv(fd, reply + have, sizeof reply - 1 - have, 0);
        if (got <= 0) break;
      }
      ::_exit(std::strstr(reply, "error: only the user running the server") != nullptr ? 3 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryAsNobody(), 2);
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  EXPECT_EQ(tryAsNobody(), 3);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(ask("owner").shown, "ran owner\n");
}

}  // namespace
}  // namespace sondaline
