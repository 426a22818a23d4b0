/*
 * Tests, over real loopback sockets, the handshake, refusals at admission, the persistence of the
 * server identity, and the start and stop lifecycle of Server. Each test starts the server itself,
 * so it can first change settings or store bans that the server must see from its start. newClient
 * only opens a socket at 127.0.0.<lastByte>. That leaves each test to call connect and check the
 * returned ConnectResult: its ok flag, rejectCode and reason. Reads of server-side records hold
 * the test lock, because the network thread changes them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "client/chat_client.h"
#include "crypto/identity.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/server/live_server.h"

namespace sondaline {
namespace {

// A Server on a free loopback port with its network thread, and ChatClients that talk
// to it over real sockets.
class Loopback : public test::LiveServer {
 protected:
  // Unlike connectOnly, no handshake is done here, so tests can drive connect themselves and look
  // at a refusal.
  std::unique_ptr<ChatClient> newClient(int lastByte) {
    auto client = std::make_unique<ChatClient>();
    EXPECT_TRUE(client->open("127.0.0." + std::to_string(lastByte))) << client->lastError();
    return client;
  }

  // The record belongs to the server and is null for an unknown clid. The caller holds lockForTest
  // while using it.
  Client* serverClient(uint16_t clid) { return server->clients().findClient(clid); }
};

TEST_F(Loopback, ClientCompletesTheHandshakeAndLearnsTheServerKey) {
  startServer();
  auto client = newClient(2);
  const ConnectResult result = client->connect(address);
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_NE(client->clid(), 0);
  EXPECT_EQ(client->connectedInfo().getString("server"), "Sondaline Server");
  EXPECT_EQ(client->connectedInfo().getString("needs_password"), "0");
  // Held to the end of the test, so the server's identity and client record are read without
  // racing the network thread.
  const auto lock = server->lockForTest();
  EXPECT_EQ(client->serverIdentityKey(), server->identity().publicKey);
  const Client* record = serverClient(client->clid());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->endpoint.addressText(), "127.0.0.2");
  EXPECT_EQ(record->uid, client->uid());
}

TEST_F(Loopback, SecondClientIsRefusedWhenMaxUsersIsOne) {
  EXPECT_TRUE(store.setInt("max_users", 1));
  startServer();
  // Only a signed-in client holds a place.
  auto first = signIn("First", 2);
  ASSERT_NE(first, nullptr);
  auto second = newClient(3);
  const ConnectResult refused = second->connect(address);
  EXPECT_FALSE(refused.ok);
  // Each refusal is checked by its code together with its text: 3 with "the server is full" here,
  // 5 with the ban reason below.
  EXPECT_EQ(refused.rejectCode, 3);
  EXPECT_EQ(refused.reason, "the server is full");
}

TEST_F(Loopback, BannedIdentityIsRefusedWithTheBanReason) {
  auto client = newClient(2);
  BanRecord ban;
  ban.uid = client->uid();
  ban.reason = "cheating";
  // The ban is stored before startServer and names the uid that comes from the client's generated
  // identity.
  ASSERT_NE(store.addBan(ban), 0);
  startServer();
  const ConnectResult refused = client->connect(address);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.rejectCode, 5);
  EXPECT_EQ(refused.reason, "cheating");
}

TEST_F(Loopback, ServerKeyIsTheSameAfterARestart) {
  // A fresh store has no identity. The first start writes one beginning with "SDID1:", and the
  // restart below loads that same key.
  EXPECT_EQ(store.getSetting("identity", ""), "");
  startServer();
  auto before = newClient(2);
  ASSERT_TRUE(before->connect(address).ok);
  EXPECT_TRUE(startsWith(store.getSetting("identity", ""), "SDID1:"));
  server.reset();

  startServer();
  auto after = newClient(3);
  // Pinning the key refuses any other server.
  ASSERT_TRUE(after->connect(address, 5000, before->serverIdentityKey()).ok);
  EXPECT_EQ(after->serverIdentityKey(), before->serverIdentityKey());
}

// Clients remember the server's key: a stored identity that cannot be used stops the
// start and stays as it was, rather than being replaced by a key nobody knows.
TEST_F(Loopback, AnUnusableStoredIdentityStopsTheStartAndIsKeptAsItWas) {
  Bytes mismatched = Identity::generate().secretKey;
  mismatched[40] ^= 0x01;  // the public half no longer matches the seed
  const struct {
    std::string stored;
    std::string failure;
  } cases[] = {
      {"SDID1:not base64:0", "the stored server identity does not parse"},
      {"SDID1:" + base64Encode(mismatched) + ":0",
       "the stored server identity is damaged: its public key does not match its secret key"},
  };
  // For each case, start must fail with port 0 reported and no running thread, the failure text
  // must name the problem, and the setting must keep exactly its stored value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(store.setSetting("identity", c.stored));
    Server refused(store);
    EXPECT_FALSE(refused.start("127.0.0.1", 0));
    EXPECT_FALSE(refused.isRunning());
    EXPECT_EQ(refused.boundPort(), 0);
    EXPECT_TRUE(startsWith(refused.startFailure(), c.failure + "; it was left unchanged"))
        << refused.startFailure();
    EXPECT_EQ(store.getSetting("identity", ""), c.stored);
  }
  // Cleared by the operator, it is made anew.
  ASSERT_TRUE(store.setSetting("identity", ""));
  // Only after the operator clears the setting does a start make a new identity and store it in a
  // form Identity::parse reads back.
  startServer();
  EXPECT_TRUE(server->startFailure().empty());
  const std::optional<Identity> made = Identity::parse(store.getSetting("identity", ""));
  ASSERT_TRUE(made.has_value());
  const auto held = lock();
  EXPECT_EQ(made->publicKey, server->identity().publicKey);
}

TEST_F(Loopback, PinnedKeyRefusesAServerWithAnotherIdentity) {
  startServer();
  auto client = newClient(2);
  // Bytes(32, 1) is a pinned key that this server's key does not match. The client refuses on its
  // own side, which shows as rejectCode -1 and no connection.
  const ConnectResult result = client->connect(address, 5000, Bytes(32, 1));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.rejectCode, -1);
  EXPECT_FALSE(client->isConnected());
}

TEST_F(Loopback, StopTellsSignedInClientsTheServerIsShuttingDown) {
  startServer();
  auto member = newClient(2);
  auto newcomer = newClient(3);
  ASSERT_TRUE(member->connect(address).ok);
  ASSERT_TRUE(newcomer->connect(address).ok);
  Command clientInit("clientinit");
  clientInit.set("name", "Member");
  const std::optional<Command> welcome = member->signIn(clientInit);
  ASSERT_TRUE(welcome.has_value());
  ASSERT_EQ(welcome->name(), "welcome") << welcome->toText();
  // requestStop followed by join waits for the network thread to finish. By then the signed-in
  // member has been sent its kicked notice.
  server->requestStop();
  server->join();
  EXPECT_FALSE(server->isRunning());

  const std::optional<Command> kicked = member->waitFor("kicked", 3000);
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(kicked->getString("reason"), "the server is shutting down");
  newcomer->poll(50);
  // The newcomer only completed the handshake, so it gets no kicked notice. Even so, the server's
  // client table is empty after the stop.
  EXPECT_FALSE(newcomer->waitFor("kicked", 0).has_value());
  const auto lock = server->lockForTest();
  EXPECT_TRUE(server->clients().empty());
}

TEST_F(Loopback, StartingTwiceKeepsTheFirstBinding) {
  startServer();
  const uint16_t bound = server->boundPort();
  // A second start on a running server returns true but keeps the first port and address.
  EXPECT_TRUE(server->start("::1", 1));
  EXPECT_EQ(server->boundPort(), bound);
  EXPECT_EQ(server->bindAddress(), "127.0.0.1");
}

TEST_F(Loopback, StartAfterAStopServesAgain) {
  startServer();
  server->requestStop();
  // No join: start must reap the finished thread itself.
  while (server->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(server->start("127.0.0.1", 0));
  address = resolveEndpoint("127.0.0.1", server->boundPort()).value_or(Endpoint{});
  auto client = newClient(2);
  EXPECT_TRUE(client->connect(address).ok);
}

TEST_F(Loopback, PortInUseFailsWithOneErrorLineAndNoThread) {
  UdpSocket occupant;
  ASSERT_TRUE(occupant.open("127.0.0.1", 0));
  const std::string logPath = dir.path() + "server.log";
  // The log goes to a file in the temporary directory, so the bind error line can be searched for
  // afterwards.
  Log::open(logPath, LogLevel::Info, false);
  {
    Server blocked(store);
    EXPECT_FALSE(blocked.start("127.0.0.1", occupant.localPort()));
    EXPECT_FALSE(blocked.isRunning());
    // requestStop and join are called on a server whose start failed, with no thread to wait for,
    // and both must return.
    blocked.requestStop();
    blocked.join();
  }
  Log::close();
  std::ifstream file(logPath);
  std::stringstream text;
  text << file.rdbuf();
  // Only the text up to "bind(): " is matched, because the system's error message follows it.
  const std::string expected =
      "[server] cannot bind port " + std::to_string(occupant.localPort()) + ": bind(): ";
  EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
}

}  // namespace
}  // namespace sondaline
