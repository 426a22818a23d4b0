// Clients reach the real server through a relay that loses, duplicates and reorders.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "protocol/udp_socket.h"
#include "tests/e2e/chat_traffic.h"
#include "tests/e2e/lossy_proxy.h"
#include "tests/e2e/server_process.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {
namespace {

// Each test gets a new server over its own temporary directory with require_steam=0, so clients
// sign in without a ticket; the relay is built per test by startProxy.
class LossyNetwork : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netStart());
    ASSERT_TRUE(server.start(temp.path(), {"require_steam=0"})) << server.failureText();
  }
  void TearDown() override {
    // Destroying the proxy joins its thread and releases its sockets before netStop runs.
    proxy.reset();
    netStop();
  }

  void startProxy(LossSettings settings) {
    // Built on server.endpoint(), which is only meaningful because SetUp asserted that the server
    // started.
    proxy = std::make_unique<LossyProxy>(server.endpoint(), settings);
    proxy->start();
  }

  // Signs in through a route of its own, so the server sees a distinct endpoint.
  std::unique_ptr<ChatClient> signInThroughProxy(const std::string& name, int lastByte) {
    const std::optional<Endpoint> route = proxy->addRoute();
    if (!route) {
      ADD_FAILURE() << "no proxy route";
      return nullptr;
    }
    // 30000 ms instead of the 5000 ms default, leaving the handshake and sign-in time to complete
    // through a lossy relay.
    return signedInClient(*route, name, lastByte, std::nullopt, 30000);
  }

  TempDir temp;
  ServerProcess server;
  std::unique_ptr<LossyProxy> proxy;
};

TEST_F(LossyNetwork, HandshakeAndSignInCompleteAtThirtyPercentLoss) {
  // About 30% of datagrams in both directions are lost; the seed fixes the relay's random draws,
  // though thread timing can still vary.
  startProxy({.drop = 0.30, .seed = 30});
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto client = signInThroughProxy("User" + std::to_string(i), 2 + i);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->isConnected());
  }
  const LossyProxy::Counters seen = proxy->counters();
  // Confirms that loss actually happened, so a pass shows the sign-in survived it.
  EXPECT_GT(seen.dropped, 0u);
  std::printf("[ relay    ] %llu datagrams, %llu dropped\n",
              static_cast<unsigned long long>(seen.received),
              static_cast<unsigned long long>(seen.dropped));
}

TEST_F(LossyNetwork, ChatArrivesOnceAndInOrderAtEveryMemberAndIsStored) {
  startProxy({.drop = 0.20, .duplicate = 0.05, .reorder = 0.10, .seed = 20});
  // The first user is an administrator, whom the flood control leaves alone.
  auto ann = signInThroughProxy("Ann", 2);
  auto bob = signInThroughProxy("Bob", 3);
  auto cat = signInThroughProxy("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);

  constexpr size_t kLines = 1000;
  ChatTraffic traffic(*ann, {ann.get(), bob.get(), cat.get()}, "lossy ", 48);
  const int64_t began = monotonicMillis();
  const bool delivered = traffic.runUntilDelivered(kLines, 180000);
  const int64_t tookMs = monotonicMillis() - began;
  const LossyProxy::Counters seen = proxy->counters();
  std::printf(
      "[ relay    ] %zu lines in %lld ms; %llu datagrams, %llu dropped, %llu duplicated, "
      "%llu held back\n",
      kLines, static_cast<long long>(tookMs), static_cast<unsigned long long>(seen.received),
      static_cast<unsigned long long>(seen.dropped),
      static_cast<unsigned long long>(seen.duplicated),
      static_cast<unsigned long long>(seen.delayed));
  // On failure, reports how many lines were answered and how many members 1 and 2 received.
  ASSERT_TRUE(delivered) << "answered " << traffic.acknowledged().size() << ", received "
                         << traffic.receivedBy(1).size() << " / " << traffic.receivedBy(2).size();
  EXPECT_TRUE(traffic.refusals().empty()) << traffic.refusals().front();
  EXPECT_EQ(traffic.acknowledged().size(), kLines);

  std::vector<std::string> expected;
  for (size_t i = 0; i < kLines; ++i) expected.push_back(traffic.line(i));
  // All three members, the sender included, must see exactly the sent lines; a duplicated or
  // reordered line would make the vectors unequal.
  for (size_t member = 0; member < 3; ++member) {
    SCOPED_TRACE(member);
    EXPECT_EQ(traffic.receivedBy(member), expected);
  }
  EXPECT_GT(seen.dropped, 0u);
  EXPECT_GT(seen.duplicated, 0u);
  EXPECT_GT(seen.delayed, 0u);

  // The relay is closed and the server must exit with code 0 before the database is read, so the
  // file is opened only after the server has finished with it.
  proxy.reset();
  EXPECT_EQ(server.stop(), 0) << server.failureText();
  // The file name is appended directly, so temp.path() ends with a separator.
  const StoredChat stored = readStoredChat(temp.path() + "sondaline.db");
  ASSERT_TRUE(stored.opened);
  EXPECT_EQ(stored.integrity, "ok");
  EXPECT_EQ(stored.bodies, expected);
}

}  // namespace
}  // namespace sondaline::test
