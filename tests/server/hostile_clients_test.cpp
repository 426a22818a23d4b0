// Attacks by clients and strangers, each played against the in-memory server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/command.h"
#include "protocol/connection.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

class Hostile : public HarnessTest {
 protected:
  Hostile() { EXPECT_TRUE(harness.store.setSetting("require_steam", "0")); }

  void send(TestPeer& peer, const Command& command) {
    peer.connection->sendCommand(command);
    harness.pump();
  }

  // Signs in through "clientinit" as a real client would; null when that failed.
  Client* signIn(TestPeer& peer, const std::string& name) {
    const uint16_t clid = harness.connect(peer);
    if (clid == 0) return nullptr;
    Command init("clientinit");
    init.set("name", name);
    send(peer, init);
    const auto lock = server().lockForTest();
    Client* client = server().findClient(clid);
    return client != nullptr && client->joined ? client : nullptr;
  }

  Connection& serverSide(const Client& client) { return *client.connection; }
};

// ---- Transport limits and the shared budget ----

TEST_F(Hostile, PeerIsSmallUntilItSignsInAndEveryConnectionChargesTheServerBudget) {
  TestPeer& peer = harness.addPeer(2, 5000);
  const uint16_t clid = harness.connect(peer);
  ASSERT_NE(clid, 0);
  {
    const auto lock = server().lockForTest();
    const Connection& connection = *server().findClient(clid)->connection;
    EXPECT_EQ(connection.limits().commandBytes, kBeforeSignInLimits.commandBytes);
    EXPECT_EQ(connection.limits().sendQueueBytes, kBeforeSignInLimits.sendQueueBytes);
  }
  // A long command of short tokens before sign-in ends the peer instead of being parsed.
  TestPeer& flooder = harness.addPeer(3, 5000);
  const uint16_t flooderClid = harness.connect(flooder);
  ASSERT_NE(flooderClid, 0);
  Command junk("clientinit");
  for (int i = 0; i < 2000; ++i) junk.set("k" + std::to_string(i), "v");
  send(flooder, junk);
  {
    const auto lock = server().lockForTest();
    const Client* ended = server().findClient(flooderClid);
    ASSERT_NE(ended, nullptr);
    EXPECT_TRUE(ended->connection->isClosed());
    EXPECT_EQ(ended->connection->closeReason(), "oversized command");
    EXPECT_FALSE(ended->joined);
  }

  Command init("clientinit");
  init.set("name", "Ann");
  send(peer, init);
  ASSERT_TRUE(peer.received("welcome"));
  const auto lock = server().lockForTest();
  const Client* client = server().findClient(clid);
  ASSERT_TRUE(client != nullptr && client->joined);
  EXPECT_EQ(client->connection->limits().commandBytes, kSignedInLimits.commandBytes);
  EXPECT_EQ(client->connection->limits().sendQueueBytes, kSignedInLimits.sendQueueBytes);
  EXPECT_EQ(server().transportBudget().limit(), kDefaultTransportBudgetBytes);
}

TEST_F(Hostile, UnacknowledgedHistoryPageHoldsAboutSixtyFourKibibytes) {
  {
    const auto lock = server().lockForTest();
    const int64_t lobby = harness.store.listChannels()->front().id;
    for (int i = 0; i < 500; ++i) {
      MessageRecord message;
      message.channel_id = lobby;
      message.sender_uid = "uid-z";
      message.sender_name = "Zed";
      message.body = std::string(1024, ' ');  // doubles when escaped
      message.created = 1700000000 + i;
      ASSERT_NE(harness.store.addMessage(message), 0);
    }
  }
  ASSERT_TRUE(harness.store.setInt("chat_history", 0));
  TestPeer& peer = harness.addPeer(2, 5000);
  Client* client = signIn(peer, "Ann");
  ASSERT_NE(client, nullptr);
  harness.advance(1000);
  size_t before = 0;
  {
    const auto lock = server().lockForTest();
    before = serverSide(*client).sendQueueBytes();
  }
  Command request("history");
  request.set("limit", "500");
  peer.connection->sendCommand(request);
  // The reader asks for the page and never acknowledges it.
  for (const Outbox::Datagram& datagram : peer.outbox.queued)
    harness.deliver(peer.endpoint, datagram.bytes);
  peer.outbox.queued.clear();
  peer.silent = true;
  harness.pump();
  const auto lock = server().lockForTest();
  const size_t held = serverSide(*client).sendQueueBytes() - before;
  EXPECT_GT(held, 48u * 1024);
  EXPECT_LT(held, 80u * 1024);
  EXPECT_EQ(server().transportBudget().used(), [&] {
    size_t total = 0;
    for (const auto& [clid, c] : server().clients()) total += c->connection->bufferedBytes();
    return total;
  }());
}

}  // namespace
}  // namespace sondaline::test
