// The server killed outright in the middle of a chat load, then started again.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/clock.h"
#include "crypto/identity.h"
#include "protocol/udp_socket.h"
#include "tests/e2e/chat_traffic.h"
#include "tests/e2e/server_process.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {
namespace {

class CrashConsistency : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(netStart()); }
  void TearDown() override { netStop(); }

  TempDir temp;
  ServerProcess server;
};

TEST_F(CrashConsistency, EveryAcknowledgedLineSurvivesAKillAndTheDatabaseStaysSound) {
  const std::string database = temp.path() + "sondaline.db";
  // The first user ever is the administrator, so the load is not flood-limited; the
  // same identity keeps that across restarts.
  const Identity admin = Identity::generate();
  std::set<std::string> acknowledged;
  // Kill at a few different points of the load.
  const size_t killAfter[] = {50, 300, 120};
  for (size_t round = 0; round < std::size(killAfter); ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.start(temp.path(), {"require_steam=0"})) << server.failureText();
    auto sender = signedInClient(server.endpoint(), "Ann", 2, admin);
    auto listener = signedInClient(server.endpoint(), "Bob", 3);
    ASSERT_TRUE(sender && listener);
    ChatTraffic traffic(*sender, {listener.get()}, "round " + std::to_string(round) + " ", 32);
    const int64_t deadline = monotonicMillis() + 60000;
    while (traffic.acknowledged().size() < killAfter[round] && monotonicMillis() < deadline) {
      traffic.step(100000);
    }
    ASSERT_GE(traffic.acknowledged().size(), killAfter[round]);
    // The load is still running: a window of lines is in flight.
    traffic.step(100000);
    server.kill();
    // Replies already on their way still count as acknowledged.
    for (int i = 0; i < 20; ++i) traffic.step(0);
    EXPECT_TRUE(traffic.refusals().empty()) << traffic.refusals().front();
    acknowledged.insert(traffic.acknowledged().begin(), traffic.acknowledged().end());

    // As the kill left it, before anything recovers it.
    const StoredChat crashed = readStoredChat(database);
    ASSERT_TRUE(crashed.opened);
    EXPECT_EQ(crashed.integrity, "ok");
  }

  // The restarted server works on the same data.
  ASSERT_TRUE(server.start(temp.path(), {"require_steam=0"})) << server.failureText();
  auto sender = signedInClient(server.endpoint(), "Ann", 2, admin);
  ASSERT_NE(sender, nullptr);
  const std::optional<Command> reply = sender->request(makeRequest("chat", {{"msg", "after"}}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->getInt("id", 0, -1), 0) << reply->toText();
  EXPECT_EQ(server.stop(), 0) << server.failureText();

  const StoredChat stored = readStoredChat(database);
  ASSERT_TRUE(stored.opened);
  EXPECT_EQ(stored.integrity, "ok");
  const std::multiset<std::string> bodies(stored.bodies.begin(), stored.bodies.end());
  for (const std::string& line : acknowledged) {
    EXPECT_EQ(bodies.count(line), 1u) << line;
  }
  EXPECT_EQ(bodies.count("after"), 1u);
  std::printf("[ crash    ] %zu lines acknowledged before the kills, %zu stored\n",
              acknowledged.size(), stored.bodies.size());
}

}  // namespace
}  // namespace sondaline::test
