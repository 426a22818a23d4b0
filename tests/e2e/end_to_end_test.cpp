// The real sondalined binary, spoken to over UDP by ChatClients and driven through its
// console.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/chat_client.h"
#include "protocol/udp_socket.h"
#include "tests/e2e/server_process.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {
namespace {

// Each test gets the network started, a fresh temporary directory with a data directory inside it,
// and one server process.
class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netStart());
    // With an empty path, dataDir would be the relative "data/".
    ASSERT_FALSE(temp.path().empty());
  }
  void TearDown() override { netStop(); }

  void startServer(const std::vector<std::string>& settings = {}) {
    ASSERT_TRUE(server.start(dataDir, withoutTickets(settings))) << server.failureText();
  }

  static std::vector<std::string> withoutTickets(std::vector<std::string> settings) {
    // Every server in these tests, including the second one started by hand, gets this fixed
    // setting ahead of the test's own settings.
    settings.insert(settings.begin(), "require_steam=0");
    return settings;
  }

  // A client connected (handshake only) from 127.0.0.<lastByte>.
  static std::unique_ptr<ChatClient> opened(int lastByte,
                                            std::optional<Identity> identity = std::nullopt) {
    auto client = std::make_unique<ChatClient>(std::move(identity));
    // Each client binds its own loopback address, so the server sees separate endpoints. EXPECT
    // still returns the client if open failed.
    EXPECT_TRUE(client->open("127.0.0." + std::to_string(lastByte))) << client->lastError();
    return client;
  }

  // True once a "chat" with `text` reached `client`; other commands stay queued.
  static bool receivedChat(ChatClient& client, const std::string& text) {
    // The predicate only scans the queue and removes nothing. It is retried for up to 5000.
    return client.pumpUntil(
        [&] {
          for (const Command& command : client.notifications()) {
            if (command.name() == "chat" && command.getString("msg") == text) return true;
          }
          return false;
        },
        5000);
  }

  TempDir temp;
  const std::string dataDir = temp.path() + "data/";
  ServerProcess server;
};

TEST_F(EndToEnd, HandshakeAnswersWithConnectedOrTheRefusalsCodeAndText) {
  // max_users=1 leaves room for exactly one signed-in client.
  startServer({"max_users=1", "name=Harbour Hall"});

  auto oldVersion = opened(2);
  // The last argument asks for version 3, which this server refuses with code 2 and a reason
  // naming its own version.
  const ConnectResult refused = oldVersion->connect(server.endpoint(), 5000, std::nullopt, 3);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.rejectCode, 2);
  EXPECT_EQ(refused.reason, "this server speaks protocol version 2");

  auto first = opened(3);
  const ConnectResult connected = first->connect(server.endpoint());
  ASSERT_TRUE(connected.ok) << connected.reason;
  EXPECT_NE(first->clid(), 0);
  EXPECT_EQ(first->connectedInfo().getUint("clid"), first->clid());
  EXPECT_EQ(first->connectedInfo().getString("server"), "Harbour Hall");
  EXPECT_EQ(first->connectedInfo().getString("needs_password"), "0");

  // Only a signed-in client takes the one place.
  Command init("clientinit");
  init.set("name", "First");
  const std::optional<Command> welcome = first->signIn(init);
  ASSERT_TRUE(welcome.has_value());
  ASSERT_EQ(welcome->name(), "welcome");
  // Once the first client has signed in, a second handshake is refused as full, with code 3.
  auto second = opened(4);
  const ConnectResult full = second->connect(server.endpoint());
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.rejectCode, 3);
  EXPECT_EQ(full.reason, "the server is full");
}

TEST_F(EndToEnd, APasswordSettingIsAnnouncedInConnected) {
  startServer({"password=stored-hash"});
  auto client = opened(2);
  ASSERT_TRUE(client->connect(server.endpoint()).ok);
  // Only the needs_password flag is checked here, not the value of the setting.
  EXPECT_EQ(client->connectedInfo().getString("needs_password"), "1");
}

TEST_F(EndToEnd, AConsoleBanEndsTheUserAndRefusesItsIdentityWithTheReason) {
  startServer();
  const Identity banned = Identity::generate();
  auto ann = signedInClient(server.endpoint(), "Ann", 2, banned);
  ASSERT_NE(ann, nullptr);

  // The console answers with the ban number, the name, the duration and how many were
  // disconnected.
  EXPECT_EQ(server.command("ban Ann spamming links"),
            "ban #1 added for Ann, permanent, disconnected 1\n");
  const std::optional<Command> banNotice = ann->waitFor("banned", 5000);
  ASSERT_TRUE(banNotice.has_value());
  EXPECT_EQ(banNotice->getString("reason"), "spamming links");

  // The same identity from a new address is refused with code 5 and the ban reason as the text.
  auto again = opened(3, banned);
  const ConnectResult refused = again->connect(server.endpoint());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.rejectCode, 5);
  EXPECT_EQ(refused.reason, "spamming links");

  // The ban is on the identity, not on the address it came from.
  auto other = opened(2);
  EXPECT_TRUE(other->connect(server.endpoint()).ok);
}

TEST_F(EndToEnd, StopKicksSignedInClientsAndARestartKeepsTheServerKey) {
  startServer();
  auto ann = signedInClient(server.endpoint(), "Ann", 2);
  ASSERT_NE(ann, nullptr);
  auto handshakeOnly = opened(3);
  ASSERT_TRUE(handshakeOnly->connect(server.endpoint()).ok);
  // The server key is remembered so a restart can be checked against it.
  const Bytes key = ann->serverIdentityKey();
  ASSERT_FALSE(key.empty());

  // "stop" ends the process; what it sent by then is waiting in the clients' sockets.
  const std::optional<int> exitCode = server.stop();
  EXPECT_EQ(exitCode, 0) << server.failureText();
  const std::optional<Command> kicked = ann->waitFor("kicked", 3000);
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(kicked->getString("reason"), "the server is shutting down");
  // Five short polls collect anything still pending before the queue is checked for a kick.
  for (int i = 0; i < 5; ++i) handshakeOnly->poll(10);
  for (const Command& command : handshakeOnly->notifications()) {
    EXPECT_NE(command.name(), "kicked") << "a client that never signed in was told";
  }

  startServer();
  auto returning = opened(4);
  // Passing the key makes the connect succeed only if the restarted server proves the key kept in
  // dataDir.
  const ConnectResult sameKey = returning->connect(server.endpoint(), 5000, key);
  EXPECT_TRUE(sameKey.ok) << sameKey.reason;

  // A server over another data directory proves a different key.
  TempDir elsewhere;
  ServerProcess other;
  ASSERT_TRUE(other.start(elsewhere.path(), withoutTickets({}))) << other.failureText();
  auto stranger = opened(5);
  const ConnectResult otherKey = stranger->connect(other.endpoint(), 5000, key);
  EXPECT_FALSE(otherKey.ok);
  EXPECT_EQ(other.stop(), 0);
}

TEST_F(EndToEnd, FirstUserIsAdministratorAndChatReachesTheChannelAndIsStored) {
  startServer();
  // Built by hand rather than with signedInClient so the welcome's admin flag can be read.
  auto ann = std::make_unique<ChatClient>();
  ASSERT_TRUE(ann->open("127.0.0.2"));
  ASSERT_TRUE(ann->connect(server.endpoint()).ok);
  Command init("clientinit");
  init.set("name", "Ann");
  const std::optional<Command> annWelcome = ann->signIn(init);
  ASSERT_TRUE(annWelcome && annWelcome->name() == "welcome");
  EXPECT_EQ(annWelcome->getString("admin"), "1");

  auto bob = std::make_unique<ChatClient>();
  ASSERT_TRUE(bob->open("127.0.0.3"));
  ASSERT_TRUE(bob->connect(server.endpoint()).ok);
  init.set("name", "Bob");
  const std::optional<Command> bobWelcome = bob->signIn(init);
  ASSERT_TRUE(bobWelcome && bobWelcome->name() == "welcome");
  EXPECT_EQ(bobWelcome->getString("admin"), "0");

  const std::optional<Command> reply =
      bob->request(makeRequest("chat", {{"msg", "hello from Bob"}}));
  ASSERT_TRUE(reply.has_value());
  // An id of 0 in the reply means the chat was accepted.
  EXPECT_EQ(reply->getInt("id", 0, -1), 0) << reply->toText();
  ASSERT_TRUE(receivedChat(*ann, "hello from Bob"));
  for (const Command& command : ann->notifications()) {
    if (command.name() == "chat") {
      EXPECT_EQ(command.getString("from"), "Bob");
    }
  }

  EXPECT_EQ(server.stop(), 0);
  // The database is read only after stop, and it holds exactly the one line.
  const StoredChat stored = readStoredChat(dataDir + "sondaline.db");
  ASSERT_TRUE(stored.opened);
  EXPECT_EQ(stored.bodies, std::vector<std::string>{"hello from Bob"});
}

TEST_F(EndToEnd, VoiceReachesOnlyTheSpeakersChannelWithTheSpeakersClidInserted) {
  startServer();
  auto ann = signedInClient(server.endpoint(), "Ann", 2);
  auto bob = signedInClient(server.endpoint(), "Bob", 3);
  auto cat = signedInClient(server.endpoint(), "Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  const std::optional<Command> created =
      ann->request(makeRequest("createchannel", {{"name", "Side"}}));
  ASSERT_TRUE(created && created->getInt("id", 0, -1) == 0) << created.value_or(Command()).toText();
  const std::optional<Command> announced = ann->waitFor("channelcreated");
  ASSERT_TRUE(announced.has_value());
  const std::string side = announced->getString("cid");
  // Cat moves to Side, while Ann and Bob stay together in the channel they started in.
  const std::optional<Command> joined = cat->request(makeRequest("joinchannel", {{"cid", side}}));
  ASSERT_TRUE(joined && joined->getInt("id", 0, -1) == 0);

  const Bytes sent = {0x11, 0x22, 0x33, 0xA1, 0xA2};
  ann->sendVoice(PacketType::Voice, sent);
  ASSERT_TRUE(bob->pumpUntil([&] { return !bob->voice().empty(); }, 5000));
  // The header, then the speaker's clid big-endian, then the rest of the payload.
  const Bytes expected = {
      0x11, 0x22, static_cast<uint8_t>(ann->clid() >> 8), static_cast<uint8_t>(ann->clid()), 0x33,
      0xA1, 0xA2};
  EXPECT_EQ(bob->voice().front().payload, expected);
  EXPECT_EQ(bob->voice().front().type, PacketType::Voice);

  // The server handles Ann's datagrams in order, so once her later server-wide line
  // reached Cat and Ann, any voice meant for them would have too.
  ann->send(makeRequest("chat", {{"scope", "3"}, {"msg", "marker"}}));
  ASSERT_TRUE(receivedChat(*cat, "marker"));
  ASSERT_TRUE(receivedChat(*ann, "marker"));
  // Cat is in Side, so it must get no voice.
  EXPECT_TRUE(cat->voice().empty());
  EXPECT_TRUE(ann->voice().empty()) << "the speaker heard itself";
}

TEST_F(EndToEnd, JunkFromUnknownEndpointsIsIgnoredWithoutHarmingSignedInClients) {
  startServer();
  auto ann = signedInClient(server.endpoint(), "Ann", 2);
  ASSERT_NE(ann, nullptr);

  UdpSocket junk;
  ASSERT_TRUE(junk.open("127.0.0.9", 0));
  // A fixed seed makes the junk the same on every run.
  std::mt19937 random(7);
  // Hand-picked edge cases come first: empty, one byte, two bytes, 21 bytes, and 1200 bytes of
  // 0xFF.
  std::vector<Bytes> datagrams = {{}, {0x08}, {0x08, 0x00}, Bytes(21, 0x08), Bytes(1200, 0xFF)};
  for (int i = 0; i < 300; ++i) {
    // Random lengths run from 0 to 1299 bytes.
    Bytes bytes(random() % 1300);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    // Every packet type in the first byte, so each kind of header is tried.
    if (!bytes.empty()) bytes[0] = static_cast<uint8_t>(i % 10);
    datagrams.push_back(std::move(bytes));
  }
  for (const Bytes& datagram : datagrams) junk.sendTo(server.endpoint(), datagram);

  // Still answering the signed-in client, and that answer came after all the junk.
  const std::optional<Command> reply = ann->request(Command("barrier"), 5000);
  EXPECT_TRUE(reply.has_value());
  EXPECT_TRUE(ann->isConnected());
  // The junk socket waits 300 for any reply, and none may come.
  EXPECT_FALSE(junk.waitReadable(300)) << "the server answered junk";
  // The process must still be alive after the junk.
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace sondaline::test
