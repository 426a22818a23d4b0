// Attacks by clients and strangers, each played against the in-memory server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "protocol/command.h"
#include "protocol/connection.h"
#include "protocol/datagram_batch.h"
#include "protocol/handshake_message.h"
#include "server/address_limits.h"
#include "server/client_table.h"
#include "server/server.h"
#include "server/signing_in.h"
#include "storage/settings.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

// Fixture for tests that play hostile clients and strangers against the harness's in-memory
// server. It adds helpers to send a command and let the server handle it, to sign a peer in, and
// to reach a client's server-side connection.
class Hostile : public HarnessTest {
 protected:
  // Sets "require_steam" to "0" in the store before any test body runs, so every sign-in below
  // runs with that setting off. If the store refuses the setting, the test records a failure.
  Hostile() { EXPECT_TRUE(harness.store.setSetting("require_steam", "0")); }

  // Pumping right after sending means the server has handled the command, and queued any replies,
  // before the caller looks at peer or server state.
  void send(TestPeer& peer, const Command& command) {
    peer.connection->sendCommand(command);
    harness.pump();
  }

  // Signs in through "clientinit" as a real client would; null when that failed.
  Client* signIn(TestPeer& peer, const std::string& name) {
    // A clid of 0 means the handshake did not give this peer a client.
    const uint16_t clid = harness.connect(peer);
    if (clid == 0) return nullptr;
    Command init("clientinit");
    init.set("name", name);
    send(peer, init);
    // The lock covers only this lookup. The returned pointer is read later, and the tests below
    // take the lock again before going through its connection.
    const auto lock = server().lockForTest();
    Client* client = server().clients().findClient(clid);
    // A record that exists but is not marked joined counts as a failed sign-in. A refused
    // clientinit therefore yields null, not a half-made client.
    return client != nullptr && client->joined ? client : nullptr;
  }

  // Callers hold the server lock, since this reads through the client table's record.
  Connection& serverSide(const Client& client) { return *client.connection; }
};

// ---- Transport limits and the shared budget ----

TEST_F(Hostile, PeerIsSmallUntilItSignsInAndEveryConnectionChargesTheServerBudget) {
  // The first argument of addPeer picks the peer's address and the second its port, as the "behind
  // one address" tests below rely on.
  TestPeer& peer = harness.addPeer(2, 5000);
  const uint16_t clid = harness.connect(peer);
  ASSERT_NE(clid, 0);
  {
    // The peer has finished the handshake but not sent clientinit, so its connection must still
    // carry the before-sign-in limits.
    const auto lock = server().lockForTest();
    const Connection& connection = *server().clients().findClient(clid)->connection;
    EXPECT_EQ(connection.limits().commandBytes, kBeforeSignInLimits.commandBytes);
    EXPECT_EQ(connection.limits().sendQueueBytes, kBeforeSignInLimits.sendQueueBytes);
  }
  // A long command of short tokens before sign-in ends the peer instead of being parsed.
  TestPeer& flooder = harness.addPeer(3, 5000);
  const uint16_t flooderClid = harness.connect(flooder);
  ASSERT_NE(flooderClid, 0);
  // There are 2,000 fields "k0".."k1999", each with the value "v". The command is many short
  // tokens whose text passes the before-sign-in command limit, so the server must close the
  // connection rather than parse it.
  Command junk("clientinit");
  for (int i = 0; i < 2000; ++i) junk.set("k" + std::to_string(i), "v");
  send(flooder, junk);
  {
    const auto lock = server().lockForTest();
    // The closed peer's record is still in the table, which lets the test read why it was closed
    // and that it never joined.
    const Client* ended = server().clients().findClient(flooderClid);
    ASSERT_NE(ended, nullptr);
    EXPECT_TRUE(ended->connection->isClosed());
    EXPECT_EQ(ended->connection->closeReason(), "oversized command");
    EXPECT_FALSE(ended->joined);
  }

  // Only the first peer signs in. Its connection must then move up to the signed-in limits while
  // the server's transport budget keeps its default size.
  Command init("clientinit");
  init.set("name", "Ann");
  send(peer, init);
  ASSERT_TRUE(peer.received("welcome"));
  const auto lock = server().lockForTest();
  const Client* client = server().clients().findClient(clid);
  ASSERT_TRUE(client != nullptr && client->joined);
  EXPECT_EQ(client->connection->limits().commandBytes, kSignedInLimits.commandBytes);
  EXPECT_EQ(client->connection->limits().sendQueueBytes, kSignedInLimits.sendQueueBytes);
  EXPECT_EQ(server().transportBudget().limit(), kDefaultTransportBudgetBytes);
}

TEST_F(Hostile, UnacknowledgedHistoryPageHoldsAboutSixtyFourKibibytes) {
  {
    const auto lock = server().lockForTest();
    // The messages go into the first channel the store lists, the one a newly signed-in reader
    // sees.
    const int64_t lobby = harness.store.listChannels()->front().id;
    for (int i = 0; i < 500; ++i) {
      MessageRecord message;
      message.channel_id = lobby;
      message.sender_uid = "uid-z";
      message.sender_name = "Zed";
      // With 500 bodies of 1,024 spaces, escaping makes each about 2 KiB, close to 1 MiB in all.
      // That is far more than the 48 to 80 KiB the test allows to be held.
      message.body = std::string(1024, ' ');  // doubles when escaped
      message.created = 1700000000 + i;
      ASSERT_NE(harness.store.addMessage(message), 0);
    }
  }
  ASSERT_TRUE(harness.store.setInt("chat_history", 0));
  ASSERT_TRUE(harness.store.setInt("chat_retention_days", 0));
  TestPeer& peer = harness.addPeer(2, 5000);
  Client* client = signIn(peer, "Ann");
  ASSERT_NE(client, nullptr);
  // Letting a second pass after sign-in makes the later subtraction count only what the history
  // request adds to the send queue.
  harness.advance(1000);
  size_t before = 0;
  {
    const auto lock = server().lockForTest();
    before = serverSide(*client).sendQueueBytes();
  }
  Command request("history");
  request.set("limit", "500");
  // The request is delivered by hand from the peer's outbox. Only after that does the peer go
  // silent, so nothing the server sends back is ever acknowledged.
  peer.connection->sendCommand(request);
  // The reader asks for the page and never acknowledges it.
  for (const Outbox::Datagram& datagram : peer.outbox.queued)
    harness.deliver(peer.endpoint, datagram.bytes);
  peer.outbox.queued.clear();
  peer.silent = true;
  harness.pump();
  const auto lock = server().lockForTest();
  // The growth in the send queue must lie between 48 and 80 KiB, about one page, not the whole 500
  // messages.
  const size_t held = serverSide(*client).sendQueueBytes() - before;
  EXPECT_GT(held, 48u * 1024);
  EXPECT_LT(held, 80u * 1024);
  // The budget is charged with what each connection holds beyond its uncharged share.
  EXPECT_EQ(server().transportBudget().used(), [&] {
    size_t total = 0;
    for (const auto& [clid, c] : server().clients()) {
      const size_t buffered = c->connection->bufferedBytes();
      if (buffered > kSignedInLimits.unchargedBytes) {
        total += buffered - kSignedInLimits.unchargedBytes;
      }
    }
    return total;
  }());
}

// ---- State announcements ----

TEST_F(Hostile, SlowBystanderKeepsItsConnectionAndGetsTheLatestStateOnly) {
  // Each case has a subject, the announcement name to read; attempts, how often act runs; act,
  // which makes one change; and isFinal, which checks that the last announcement the bystander got
  // carries the newest state.
  struct Case {
    const char* subject;
    int attempts;
    std::function<void(TestPeer& attacker, int i)> act;
    std::function<bool(const Command& last)> isFinal;
  };
  // 1,301 is odd, so the last index, 1,300, is even. The final packet is therefore the 4-byte
  // talking one, which is why isFinal expects "talking" to be "1".
  constexpr int kFlips = 1301;
  constexpr int kCreations = 20;
  constexpr int kServerChanges = 1100;
  const std::vector<Case> cases = {
      {"userupdated", kFlips,
       [](TestPeer& attacker, int i) {
         // Alternating talking and end-of-transmission packets, ending with talking.
         const Bytes voice = i % 2 == 0 ? Bytes{1, 2, 3, 4} : Bytes{1, 2, 3};
         attacker.connection->sendUnreliable(PacketType::Voice, voice);
       },
       [](const Command& last) { return last.getString("talking") == "1"; }},
      {"channellist", kCreations,
       [this](TestPeer& attacker, int i) {
         Command create("createchannel");
         create.set("name", "new " + std::to_string(i));
         send(attacker, create);
       },
       [](const Command& last) {
         // Channels are created as "new 0" to "new 19", so the last group of the last list must
         // name "new 19".
         return last.getString("name", last.groups().size() - 1) == "new 19";
       }},
      {"serverupdated", kServerChanges,
       [this](TestPeer&, int i) {
         EXPECT_TRUE(harness.store.setSetting("motd", "motd " + std::to_string(i)));
         // Changing the setting alone announces nothing here. The broadcast is made by hand, under
         // the server lock.
         locked([](Server& server) { server.clients().broadcastServerInfo(); });
       },
       [](const Command& last) { return last.getString("motd") == "motd 1099"; }},
  };
  // Ports keep counting up across cases, so each case's two peers get endpoints not used by an
  // earlier case.
  int port = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    if (std::string(c.subject) == "channellist") {
      // A long list: each one is about 80 packets.
      ASSERT_TRUE(harness.store.setInt("max_channels", 1000));
      for (int i = 0; i < 450; ++i) {
        ChannelRecord channel;
        channel.name = std::to_string(i) + std::string(28, 'n');
        channel.topic = std::string(120, 't');
        ASSERT_NE(harness.store.createChannel(channel), 0);
      }
    }
    TestPeer& attacker = harness.addPeer(2, static_cast<uint16_t>(++port));
    TestPeer& bystander = harness.addPeer(3, static_cast<uint16_t>(++port));
    Client* attackerRecord = harness.connectSignedIn(attacker, "Attacker", true);
    Client* bystanderRecord = harness.connectSignedIn(bystander, "Bystander");
    ASSERT_TRUE(attackerRecord != nullptr && bystanderRecord != nullptr);
    const uint16_t attackerClid = attackerRecord->clid;

    // The bystander's link stalls for about a second while the attack runs.
    bystander.silent = true;
    // The clock moves 20 ms after every twentieth attempt. That makes about 1,300 ms for the
    // flips, 1,100 ms for the server changes and 20 ms for the channel creations, while the
    // bystander reads nothing.
    for (int i = 0; i < c.attempts; ++i) {
      c.act(attacker, i);
      harness.pump();
      if (i % 20 == 19) harness.advance(20);
    }
    bystander.silent = false;
    // Thirty steps of 100 ms give the bystander three seconds to take in what was queued or is
    // sent again.
    for (int i = 0; i < 30; ++i) harness.advance(100);

    {
      const auto lock = server().lockForTest();
      EXPECT_FALSE(bystanderRecord->connection->isClosed())
          << bystanderRecord->connection->closeReason();
      EXPECT_FALSE(attackerRecord->connection->isClosed());
    }
    std::vector<Command> received;
    for (const Command& command : bystander.named(c.subject)) {
      // For "userupdated" only updates about the attacker are kept, since the bystander may also
      // get updates about other clients.
      if (c.subject != std::string("userupdated") || command.getUint("clid") == attackerClid) {
        received.push_back(command);
      }
    }
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(c.isFinal(received.back())) << received.back().toText().substr(0, 200);
    // The bound is attempts / 4 + 1, exclusive. That allows at most 325 updates for 1,301 flips, 5
    // lists for 20 creations and 275 for 1,100 changes.
    EXPECT_LT(received.size(), static_cast<size_t>(c.attempts) / 4 + 1) << received.size();
    // Both peers leave and a second passes before the next case adds its own pair.
    locked([&](Server& s) {
      s.clients().disconnectClient(attackerClid, LeaveReason::Left, "");
      s.clients().disconnectClient(bystanderRecord->clid, LeaveReason::Left, "");
    });
    harness.advance(1000);
  }
}

// Throw-away users sign in and leave faster than a stalled bystander reads: it used to
// be sent every "userjoined" and "userleft" until its send window overflowed. Now it
// keeps its connection and, once it reads again, learns exactly who is online.
TEST_F(Hostile, SignInChurnLeavesASlowBystanderConnectedWithTheRightView) {
  // With 720 users spread over 240 addresses, each address is used three times, 3 ms apart per
  // step.
  constexpr int kAddresses = 240;
  constexpr int kUsers = 720;  // 1,440 announcements, past the 1,024-packet send window
  constexpr int kStaying = 5;
  // Users leave before the next signs in, except the last five. No more than the bystander, one
  // passer-by and the five staying users are online at once, well under 64.
  ASSERT_TRUE(harness.store.setInt("max_users", 64));
  TestPeer& bystander = harness.addPeer(3, 5000);
  Client* bystanderRecord = signIn(bystander, "Bystander");
  ASSERT_NE(bystanderRecord, nullptr);
  const uint16_t bystanderClid = bystanderRecord->clid;

  bystander.silent = true;
  for (int i = 0; i < kUsers; ++i) {
    harness.clock += 3;  // within each address's handshake rate
    TestPeer& user = harness.addPeer(10 + i % kAddresses, static_cast<uint16_t>(6000 + i));
    Client* record = signIn(user, "Passerby" + std::to_string(i));
    ASSERT_NE(record, nullptr) << i;
    // The first 715 users leave and the last five stay online.
    if (i < kUsers - kStaying) {
      const uint16_t clid = record->clid;
      locked([clid](Server& server) {
        server.clients().disconnectClient(clid, LeaveReason::Left, "bye");
      });
    }
  }
  bystander.silent = false;
  for (int i = 0; i < 30; ++i) harness.advance(100);

  std::set<uint64_t> online;
  size_t announcements = 0;
  // The bystander's view is replayed in order. A "userlist" adds every clid in its groups, a
  // "userjoined" must add a clid not yet present, and a "userleft" must remove exactly one.
  for (const Command& command : bystander.commands) {
    if (command.name() == "userlist") {
      for (size_t g = 0; g < command.groups().size(); ++g) {
        online.insert(command.getUint("clid", g));
      }
    } else if (command.name() == "userjoined") {
      EXPECT_TRUE(online.insert(command.getUint("clid")).second) << command.toText();
      ++announcements;
    } else if (command.name() == "userleft") {
      EXPECT_EQ(online.erase(command.getUint("clid")), 1u) << command.toText();
      ++announcements;
    }
  }
  std::set<uint64_t> expected;
  locked([&](Server& server) {
    // Looked up again: a closed connection is reaped.
    const Client* record = server.clients().findClient(bystanderClid);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->connection->isClosed()) << record->connection->closeReason();
    for (const auto& [clid, client] : server.clients()) {
      // The server's view counts only clients that have joined and are not leaving, the same set
      // the bystander should have rebuilt.
      if (client->joined && !client->leaving) expected.insert(clid);
    }
  });
  EXPECT_TRUE(expected.contains(bystanderClid));
  EXPECT_EQ(online, expected);
  // Fewer announcements than users shows the server merged the churn instead of sending every join
  // and leave.
  EXPECT_LT(announcements, static_cast<size_t>(kUsers));
}

// ---- Channels ----

TEST_F(Hostile, CreateChannelStopsAtMaxChannelsWithErrorOne) {
  // With the cap at 3 and the Lobby already there, "Two" and "Three" fit and "Four" is refused.
  ASSERT_TRUE(harness.store.setInt("max_channels", 3));  // the Lobby is one
  TestPeer& peer = harness.addPeer(2, 5000);
  ASSERT_NE(harness.connectSignedIn(peer, "Admin", true), nullptr);
  for (const char* name : {"Two", "Three", "Four"}) {
    Command create("createchannel");
    create.set("name", name);
    // Using the name as the return code lets each reply be matched to its request.
    create.set("return_code", name);
    send(peer, create);
  }
  std::vector<std::string> replies;
  for (const Command& error : peer.named("error")) {
    replies.push_back(error.getString("return_code") + " " + error.getString("id") + " " +
                      error.getString("msg"));
  }
  // Each reply is read as "return_code id msg". Id 0 with "ok" means created, and id 1 carries the
  // limit message.
  EXPECT_EQ(replies,
            (std::vector<std::string>{"Two 0 ok", "Three 0 ok",
                                      "Four 1 the server has reached its limit of 3 channels"}));
  EXPECT_EQ(harness.store.listChannels()->size(), 3u);
}

TEST_F(Hostile, ListOfTheDefaultMostChannelsAtTheirLongestIsSmall) {
  // Every byte of name and topic doubles when escaped; ids and counts at their widest.
  std::vector<ChannelRecord> channels(250);
  for (size_t i = 0; i < channels.size(); ++i) {
    // Ids count down from INT64_MAX, so each takes the widest decimal form.
    channels[i].id = INT64_MAX - static_cast<int64_t>(i);
    channels[i].name = std::string(32, ' ');
    channels[i].topic = std::string(120, '|');
    channels[i].max_users = 1000;
    channels[i].password = "hash";
  }
  // The default channel cap must equal the 250 channels built here, so the list is the largest the
  // default allows.
  ASSERT_EQ(harness.store.getInt(settings::kMaxChannels), 250);
  const auto lock = server().lockForTest();
  const Command list = server().clients().buildChannelList(channels);
  ASSERT_EQ(list.groups().size(), 250u);
  const std::string text = list.toText();
  // About 97 KB: under a tenth of the command limit, 83 packets.
  EXPECT_LT(text.size(), kMaxCommandBytes / 10);
  // Parsing the text back into an equal command shows the list stays within the parser's token and
  // group caps.
  EXPECT_EQ(Command::fromText(text), list);  // within the token and group caps
}

TEST_F(Hostile, DatabaseWithTooManyChannelsStillServesAListThatFits) {
  for (int i = 0; i < 4000; ++i) {
    ChannelRecord channel;
    // Each name is a number plus 26 spaces and each topic 120 spaces, and both double when
    // escaped.
    channel.name = std::to_string(i) + std::string(26, ' ');
    channel.topic = std::string(120, ' ');
    ASSERT_NE(harness.store.createChannel(channel), 0);
  }
  // Uncut, this list would be over 1.5 MB: past the command limit of every client.
  TestPeer& peer = harness.addPeer(2, 5000);
  Client* client = signIn(peer, "Ann");
  ASSERT_NE(client, nullptr);
  const std::vector<Command> lists = peer.named("channellist");
  ASSERT_EQ(lists.size(), 1u);
  // The one list sent is cut to fit kChannelListByteBudget, yet it still names more than 500
  // channels. The connection stays open.
  EXPECT_GT(lists[0].groups().size(), 500u);
  EXPECT_LE(lists[0].toText().size(), kChannelListByteBudget);
  const auto lock = server().lockForTest();
  EXPECT_FALSE(client->connection->isClosed());
}

// ---- Peers that have not signed in ----

TEST_F(Hostile, PeersSigningInHoldNoPlaceAndHaveASmallPoolPerAddress) {
  ASSERT_TRUE(harness.store.setInt("max_users", 2));
  // Five peers behind one address: four may be signing in at once.
  std::vector<TestPeer*> crowd;
  for (uint16_t port = 6000; port < 6005; ++port) crowd.push_back(&harness.addPeer(9, port));
  for (size_t i = 0; i < crowd.size(); ++i) {
    // Only the first kSigningInPerAddress peers from address 9 get a clid, and the fifth is turned
    // away during the handshake.
    EXPECT_EQ(harness.connect(*crowd[i]) != 0, i < kSigningInPerAddress) << i;
  }
  // The last handshake message the refused peer got must parse as a rejection with code 3 and the
  // signing-in-full text.
  const std::optional<HandshakeRejection> refused =
      parseReject(crowd.back()->handshakeInbox.back());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 3u);
  EXPECT_EQ(refused->text, kSigningInFullText);

  // They hold no "max_users" place: two others still get in and sign in.
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& bob = harness.addPeer(3, 5000);
  ASSERT_NE(signIn(ann, "Ann"), nullptr);
  ASSERT_NE(signIn(bob, "Bob"), nullptr);
  {
    const auto lock = server().lockForTest();
    // The peers still signing in are counted apart from the two signed in, which shows they took
    // no "max_users" place.
    EXPECT_EQ(signingInCount(server().clients()), kSigningInPerAddress);
    EXPECT_EQ(signedInCount(server().clients()), 2u);
  }
  // Now the server is full: the places are taken at sign-in.
  Command init("clientinit");
  init.set("name", "Late");
  // crowd[0] was accepted in the handshake but only now sends clientinit. With both places taken,
  // it gets error id 3.
  send(*crowd[0], init);
  const std::vector<Command> errors = crowd[0]->named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getInt("id"), 3);
  const auto lock = server().lockForTest();
  EXPECT_EQ(signedInCount(server().clients()), 2u);
}

TEST_F(Hostile, ReplayedAuthFromNewPortsMakesNothingNew) {
  TestPeer& peer = harness.addPeer(2, 5000);
  const std::optional<HandshakeChallenge> challenge = harness.hello(peer);
  ASSERT_TRUE(challenge.has_value());
  // The auth message is built once from this peer's challenge, and its first delivery makes the
  // only client.
  const Bytes auth = harness.auth(peer, *challenge);
  harness.deliver(peer.endpoint, auth);
  harness.pump();
  size_t clients = 0;
  {
    const auto lock = server().lockForTest();
    clients = server().clients().size();
  }
  ASSERT_EQ(clients, 1u);
  // The same bytes sent from ports 5001 to 5005 on the same address get no handshake reply and
  // make no client.
  for (uint16_t port = 5001; port < 5006; ++port) {
    TestPeer& replayer = harness.addPeer(2, port);
    harness.deliver(replayer.endpoint, auth);
    harness.pump();
    EXPECT_TRUE(replayer.handshakeInbox.empty());
  }
  const auto lock = server().lockForTest();
  EXPECT_EQ(server().clients().size(), 1u);
}

// ---- Handshake work ----

TEST_F(Hostile, HellosFromManyAddressesShareOneServerWideBudget) {
  const Bytes hello = sealHandshakePayload(buildHelloPayload(kProtocolVersion, Bytes(16, 7)));
  // Each address stays far within its own limit; together they are a flood.
  const auto floodFrom = [&](int first, int count) {
    harness.network.queued.clear();
    for (int i = first; i < first + count; ++i) {
      const std::optional<Endpoint> from = resolveEndpoint(
          "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 7000);
      ASSERT_TRUE(from.has_value());
      harness.deliver(*from, hello);
    }
  };
  floodFrom(0, 400);
  // Replies are the datagrams queued by the server. Out of 400 hellos, only kHandshakeBudgetBurst
  // are answered.
  EXPECT_EQ(harness.network.queued.size(), static_cast<size_t>(kHandshakeBudgetBurst));
  harness.clock += 50;  // refills 100
  floodFrom(400, 400);
  // 50 ms is a twentieth of a second, so after the first flood emptied the budget, exactly a
  // twentieth of the per-second rate is answered.
  EXPECT_EQ(harness.network.queued.size(), static_cast<size_t>(kHandshakeBudgetPerSecond / 20));
  harness.network.queued.clear();
}

TEST_F(Hostile, KnownSessionsAreServedBeforeHandshakesOfTheSameBatch) {
  TestPeer& speaker = harness.addPeer(2, 5000);
  TestPeer& listener = harness.addPeer(3, 5000);
  ASSERT_NE(harness.connectSignedIn(speaker, "Speaker"), nullptr);
  ASSERT_NE(harness.connectSignedIn(listener, "Listener"), nullptr);
  harness.pump();

  const Bytes hello = sealHandshakePayload(buildHelloPayload(kProtocolVersion, Bytes(16, 7)));
  // The bytes are copied into a receive slot as a socket read would leave them. The assertion
  // fails if they would not fit the slot's buffer.
  const auto put = [](ReceivedDatagram& slot, const Endpoint& from, const Bytes& bytes) {
    ASSERT_LE(bytes.size(), slot.buffer.size());
    std::copy(bytes.begin(), bytes.end(), slot.buffer.begin());
    slot.length = bytes.size();
    slot.from = from;
  };
  // A few strangers, and more than one send group of them: known sessions still come
  // first across the whole read.
  int nextStranger = 10;
  // It is run twice: with 3 strangers, and with more strangers than one send pass holds, so the
  // ordering is checked across send groups.
  for (const size_t strangers : {size_t{3}, kDatagramsPerSendPass + 6}) {
    SCOPED_TRACE(strangers);
    // As one read leaves them: the strangers' hellos, then the speaker's voice.
    ReceiveSlots slots(strangers + 1, kReceiveBufferSize);
    const std::span<ReceivedDatagram> batch = slots.slots();
    // Each stranger gets a fresh loopback address, so no per-address limit affects the count of
    // challenges.
    for (size_t i = 0; i < strangers; ++i) put(batch[i], loopback(nextStranger++, 7000), hello);
    speaker.connection->sendUnreliable(PacketType::Voice, Bytes{1, 2, 3, 4});
    // The speaker's voice datagram goes last in the batch, after every hello.
    put(batch[strangers], speaker.endpoint, speaker.outbox.queued.back().bytes);
    speaker.outbox.queued.clear();
    harness.network.queued.clear();
    {
      const auto lock = server().lockForTest();
      server().serveBatch(batch);
    }
    // Relayed voice (and the talking update), then one challenge per stranger.
    std::vector<std::string> order;
    // Every datagram the server sent is labelled by whether it went to the listener; all others
    // are challenges to strangers.
    for (const Outbox::Datagram& datagram : harness.network.queued) {
      order.push_back(datagram.to == listener.endpoint ? "listener" : "stranger");
    }
    ASSERT_GE(order.size(), strangers + 1);
    EXPECT_EQ(order.front(), "listener");
    EXPECT_EQ(std::count(order.begin(), order.end(), "stranger"),
              static_cast<std::ptrdiff_t>(strangers));
    EXPECT_EQ(order.back(), "stranger");
    // The first stranger's position must equal the count of listener datagrams, so every relay
    // comes before every challenge. With 3 strangers and 2 listener datagrams, the first challenge
    // is at index 2 of 5.
    EXPECT_EQ(std::find(order.begin(), order.end(), "stranger") - order.begin(),
              static_cast<std::ptrdiff_t>(order.size() - strangers));
  }
  harness.network.queued.clear();
}

// ---- Voice and storage rates ----

TEST_F(Hostile, SpeakerIsRelayedAboutOneHundredPacketsASecond) {
  TestPeer& speaker = harness.addPeer(2, 5000);
  TestPeer& listener = harness.addPeer(3, 5000);
  ASSERT_NE(harness.connectSignedIn(speaker, "Speaker"), nullptr);
  ASSERT_NE(harness.connectSignedIn(listener, "Listener"), nullptr);
  harness.network.queued.clear();
  size_t relayed = 0;
  // 2,000 packets in two seconds.
  for (int i = 0; i < 2000; ++i) {
    // One packet per millisecond makes 2,000 packets over two seconds of harness time.
    harness.clock += 1;
    speaker.connection->sendUnreliable(PacketType::Voice, Bytes{1, 2, 3, 4});
    harness.deliver(speaker.endpoint, speaker.outbox.queued.back().bytes);
    speaker.outbox.queued.clear();
    for (const Outbox::Datagram& datagram : harness.network.queued) {
      const std::optional<PacketHeader> header = peekHeader(datagram.bytes);
      // Only voice datagrams sent to the listener count, not the talking updates sent with them.
      if (datagram.to == listener.endpoint && header && header->type == PacketType::Voice) {
        ++relayed;
      }
    }
    harness.network.queued.clear();
  }
  // The burst, then the rate.
  EXPECT_GE(relayed, static_cast<size_t>(kVoicePacketBurst + 2 * kVoicePacketsPerSecond - 5));
  EXPECT_LE(relayed, static_cast<size_t>(kVoicePacketBurst + 2 * kVoicePacketsPerSecond + 1));
}

TEST_F(Hostile, OneAddressMakesOnlyAFewNewIdentities) {
  std::vector<std::string> outcomes;
  // The loop runs kNewIdentitiesPerWindow + 1 times, so the last fresh identity from address 9 is
  // one past the limit.
  for (int i = 0; i <= kNewIdentitiesPerWindow; ++i) {
    harness.advance(1000);  // within the address's handshake rate
    TestPeer& peer = harness.addPeer(9, static_cast<uint16_t>(6000 + i));
    ASSERT_NE(harness.connect(peer), 0);
    Command init("clientinit");
    init.set("name", "Throwaway" + std::to_string(i));
    send(peer, init);
    const std::vector<Command> errors = peer.named("error");
    // Each peer's outcome is "welcome", "nothing", or the id of its first error.
    outcomes.push_back(peer.received("welcome") ? "welcome"
                       : errors.empty()         ? "nothing"
                                                : errors[0].getString("id"));
  }
  std::vector<std::string> expected(kNewIdentitiesPerWindow, "welcome");
  // The identity past the limit gets error id 13, and only the earlier ones were stored as users.
  expected.push_back("13");
  EXPECT_EQ(outcomes, expected);
  EXPECT_EQ(harness.store.countUsers(), kNewIdentitiesPerWindow);

  // A known identity still signs in from there.
  harness.advance(1000);
  TestPeer& returning = harness.addPeer(9, 6100);
  // The peer reuses the identity of the first peer in the harness's map, which the test expects to
  // be already stored, so it still signs in from the same address.
  returning.identity = harness.peers.begin()->second->identity;
  ASSERT_NE(signIn(returning, "Returning"), nullptr);
}

TEST_F(Hostile, OneAddressStoresAtMostItsRateOfMessages) {
  // Five users behind one address post five messages each, all at once.
  std::vector<TestPeer*> users;
  for (uint16_t port = 6000; port < 6005; ++port) {
    users.push_back(&harness.addPeer(9, port));
    ASSERT_NE(harness.connectSignedIn(*users.back(), "User" + std::to_string(port)), nullptr);
  }
  std::vector<int64_t> codes;
  for (TestPeer* user : users) {
    for (int i = 0; i < 5; ++i) {
      Command chat("chat");
      chat.set("scope", "3");
      chat.set("msg", "spam");
      send(*user, chat);
    }
    // Reply ids are collected user by user, in the order the messages were sent.
    for (const Command& reply : user->named("error")) codes.push_back(reply.getInt("id"));
  }
  // The expected list is kStoredMessageBurst zeros followed by 13s up to 25 entries. A burst of 8
  // would give eight 0s and seventeen 13s.
  std::vector<int64_t> expected(kStoredMessageBurst, 0);
  expected.resize(25, 13);
  EXPECT_EQ(codes, expected);
  // Only the accepted messages reach the store, so refused ones leave no record.
  EXPECT_EQ(harness.store.countMessages(), kStoredMessageBurst);
}

// Many addresses cannot multiply the per-address rates: all of them together share the
// server's budget for stored messages, and a smaller one for server-wide chat.
TEST_F(Hostile, ManyAddressesTogetherShareTheServersChatBudgets) {
  // Each case has a label; scope, the chat scope sent; messagesEach, the posts per user in the
  // first round; and burst and perSecond, the server-wide bucket the totals must match.
  struct Case {
    const char* label;
    int scope;
    int messagesEach;
    int64_t burst;
    int64_t perSecond;
  };
  // In the first round, server-wide chat posts 40 messages and channel chat posts 240.
  const Case cases[] = {
      {"server-wide chat", ScopeServer, 1, kServerWideChatBurst, kServerWideChatPerSecond},
      {"channel chat, stored", ScopeChannel, 6, kServerStoredMessageBurst,
       kServerStoredMessagesPerSecond},
  };
  constexpr int kAddresses = 40;
  ASSERT_TRUE(harness.store.setInt("max_users", kAddresses));
  std::vector<TestPeer*> users;
  for (int address = 0; address < kAddresses; ++address) {
    // There is one signed-in user per address, addresses 10 to 49, so the per-address limits are
    // never the ones that bind.
    users.push_back(&harness.addPeer(10 + address, 6000));
    ASSERT_NE(harness.connectSignedIn(*users.back(), "User" + std::to_string(address)), nullptr);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each user's commands are cleared first, so only replies to this round are counted. A reply
    // with id 0 counts as accepted.
    const auto postRound = [&](int messagesEach) {
      int64_t accepted = 0;
      for (TestPeer* user : users) {
        user->commands.clear();
        for (int i = 0; i < messagesEach; ++i) {
          Command chat("chat");
          chat.setInt("scope", c.scope);
          chat.set("msg", "flood");
          send(*user, chat);
        }
        for (const Command& reply : user->named("error")) {
          if (reply.getInt("id") == 0) ++accepted;
        }
      }
      return accepted;
    };
    const int64_t storedBefore = harness.store.countMessages();
    EXPECT_EQ(postRound(c.messagesEach), c.burst);
    // The store count grows by exactly the burst in both cases, so accepted server-wide chat is
    // stored too.
    EXPECT_EQ(harness.store.countMessages() - storedBefore, c.burst);
    // Refilled at the server's rate, not at the number of addresses times theirs.
    harness.advance(1000);
    // After one second, 40 single posts are offered. Exactly perSecond are accepted, which needs
    // perSecond to be at most 40.
    EXPECT_EQ(postRound(1), c.perSecond);
    // Every bucket fills up again before the next case.
    for (int second = 0; second < 12; ++second) harness.advance(1000);
  }
}

}  // namespace
}  // namespace sondaline::test
