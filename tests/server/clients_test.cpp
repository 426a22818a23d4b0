/*
 * Tests the client registry and text cleaning on the in-memory harness: `cleanText`, clid
 * allocation and its wrap, broadcasts, disconnecting with its grace period, and the channel and
 * user lists. Tests that touch the server after connecting do so inside `locked` or under
 * `lockForTest`. Only signed-in clients receive broadcasts or appear in lists and counts. A
 * disconnected client stays findable by clid until the grace period ends, but is already left out
 * of lists and uid lookups.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/server_harness.h"

namespace sondaline {
namespace {

using test::ServerHarness;
using test::TestPeer;

// Tab and newline are kept; carriage return, other bytes below 0x20, 0x7f and NUL are dropped.
// Cutting to a byte limit never keeps part of a multi-byte character, so an input of only control
// bytes yields an empty string.
TEST(CleanText, DropsControlBytesAndCutsOnACharacterBoundary) {
  struct Case {
    std::string input;
    size_t limit;
    std::string expected;
  };
  // 23 ASCII bytes, then a two-byte character at bytes 24 and 25, then 5 more.
  const std::string name30 = std::string(23, 'a') + "\xc3\xa9" + "bbbbb";
  const std::vector<Case> cases = {
      {"a\tb\nc\rd\x01\x1f\x7f"
       "e",
       100, "a\tb\ncde"},
      {name30, 24, std::string(23, 'a')},
      {name30, 25, std::string(23, 'a') + "\xc3\xa9"},
      {"\x02\x03", 24, ""},
      {std::string("x\0y", 3), 24, "xy"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanText(c.input, c.limit), c.expected) << c.input;
}

// The next clid starts at 65534, which is free. 65535 is taken, so the search wraps; 0 is skipped
// and 1 is taken, so it returns 2 and then 3.
TEST(AllocateClid, WrapsAfter65535AndSkipsIdsInUse) {
  ServerHarness harness;
  Server& server = *harness.server;
  const auto lock = server.lockForTest();
  server.clients().insertClientForTest(65535, test::loopback(2, 1));
  server.clients().insertClientForTest(1, test::loopback(2, 2));
  server.clients().setNextClidForTest(65534);
  EXPECT_EQ(server.clients().allocateClid(), 65534);
  EXPECT_EQ(server.clients().allocateClid(), 2);
  EXPECT_EQ(server.clients().allocateClid(), 3);
}

// The counter is 32 bits wide because a 16-bit one would wrap after 65535 and the loop would never
// end; with every id from 1 to 65535 taken, 0 means none is left.
TEST(AllocateClid, ReturnsZeroWhenEveryIdIsTaken) {
  ServerHarness harness;
  Server& server = *harness.server;
  const auto lock = server.lockForTest();
  for (uint32_t clid = 1; clid <= 65535; ++clid) {
    server.clients().insertClientForTest(static_cast<uint16_t>(clid),
                                         test::loopback(2, static_cast<uint16_t>(clid)));
  }
  EXPECT_EQ(server.clients().allocateClid(), 0);
}

using Clients = test::HarnessTest;

// The newcomer is connected but never signed in. Bob is moved away from Ann's channel so that
// channel sends can be told apart from sends to all.
TEST_F(Clients, BroadcastsReachOnlySignedInClients) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& bob = harness.addPeer(3, 5000);
  TestPeer& newcomer = harness.addPeer(4, 5000);
  Client* annClient = harness.connectSignedIn(ann, "Ann");
  Client* bobClient = harness.connectSignedIn(bob, "Bob");
  ASSERT_NE(annClient, nullptr);
  ASSERT_NE(bobClient, nullptr);
  ASSERT_NE(harness.connect(newcomer), 0);
  locked([&](Server& s) { ASSERT_TRUE(s.clients().moveToChannel(*bobClient, 999)); });

  Command notice("notice");
  notice.set("msg", "hello all");
  // Passing 0 excludes nobody; passing Ann's clid below leaves her count at one while Bob's rises.
  locked([&](Server& s) { s.clients().sendToAll(notice, 0); });
  EXPECT_EQ(ann.named("notice").size(), 1u);
  EXPECT_EQ(bob.named("notice").size(), 1u);
  EXPECT_FALSE(newcomer.received("notice"));

  locked([&](Server& s) { s.clients().sendToAll(notice, annClient->clid); });
  EXPECT_EQ(ann.named("notice").size(), 1u);
  EXPECT_EQ(bob.named("notice").size(), 2u);

  // Only Ann is in her channel now, so Bob's count stays at two.
  locked([&](Server& s) { s.clients().sendToChannel(annClient->cid(), notice, 0); });
  EXPECT_EQ(ann.named("notice").size(), 2u);
  EXPECT_EQ(bob.named("notice").size(), 2u);
  EXPECT_FALSE(newcomer.received("notice"));
}

// The second kick of the same clid has no effect, and the kicked client is sent "kicked" instead
// of "userleft". From then on it gets no broadcasts. It is removed from the clients and endpoints
// only once the full grace period has passed, one tick after the check that still finds it.
TEST_F(Clients, KickAnnouncesOnceAndTheClientIsReapedAfterTheGrace) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& bob = harness.addPeer(3, 5000);
  Client* annClient = harness.connectSignedIn(ann, "Ann");
  ASSERT_NE(annClient, nullptr);
  ASSERT_NE(harness.connectSignedIn(bob, "Bob"), nullptr);
  const uint16_t clid = annClient->clid;

  locked([&](Server& s) {
    s.clients().disconnectClient(clid, LeaveReason::Kicked, "rude");
    s.clients().disconnectClient(clid, LeaveReason::Kicked, "again");
    s.clients().broadcastNotice("after the kick");
  });
  const std::vector<Command> left = bob.named("userleft");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].getUint("clid"), clid);
  EXPECT_EQ(left[0].getInt("reason"), 2);
  EXPECT_EQ(left[0].getString("msg"), "rude");
  ASSERT_EQ(ann.named("kicked").size(), 1u);
  EXPECT_EQ(ann.named("kicked")[0].getString("reason"), "rude");
  EXPECT_FALSE(ann.received("userleft"));
  EXPECT_FALSE(ann.received("notice"));  // nothing more once leaving

  harness.advance(kDepartureGraceMs - kTickIntervalMs);
  locked([&](Server& s) { EXPECT_NE(s.clients().findClient(clid), nullptr); });
  harness.advance(kTickIntervalMs);
  locked([&](Server& s) {
    EXPECT_EQ(s.clients().findClient(clid), nullptr);
    EXPECT_FALSE(s.clients().endpoints().contains(ann.endpoint));
    EXPECT_EQ(s.clients().size(), 1u);
  });
}

// During the grace a leaving client is announced as gone: a newcomer's user list and
// the channel counts leave it out, and its uid finds the client that reconnected.
TEST_F(Clients, ALeavingClientIsNotListedOrFoundByUid) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& annAgain = harness.addPeer(3, 5000);
  // Sharing the identity gives the second peer the same uid, so it signs in as the same user while
  // the first client is still in its grace.
  annAgain.identity = ann.identity;
  Client* leaving = harness.connectSignedIn(ann, "Ann");
  ASSERT_NE(leaving, nullptr);
  const uint16_t oldClid = leaving->clid;
  locked([&](Server& s) { s.clients().disconnectClient(oldClid, LeaveReason::Kicked, "rude"); });
  Client* returned = harness.connectSignedIn(annAgain, "Ann");
  ASSERT_NE(returned, nullptr);
  locked([&](Server& s) {
    ASSERT_NE(s.clients().findClient(oldClid), nullptr);  // still in its grace
    EXPECT_EQ(s.clients().findClientByUid(returned->uid), returned);
    const Command list = s.clients().buildUserList();
    ASSERT_EQ(list.groups().size(), 1u);
    EXPECT_EQ(list.getUint("clid"), returned->clid);
    EXPECT_EQ(s.clients().buildChannelList().getInt("users"), 1);
  });
}

// A client that never signed in gets no "banned" message and is not announced to others, but it is
// still marked as leaving.
TEST_F(Clients, ClientThatIsNotSignedInLeavesSilently) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& newcomer = harness.addPeer(3, 5000);
  ASSERT_NE(harness.connectSignedIn(ann, "Ann"), nullptr);
  const uint16_t clid = harness.connect(newcomer);
  ASSERT_NE(clid, 0);
  locked([&](Server& s) { s.clients().disconnectClient(clid, LeaveReason::Banned, "go"); });
  EXPECT_FALSE(ann.received("userleft"));
  EXPECT_FALSE(newcomer.received("banned"));
  locked([&](Server& s) { EXPECT_TRUE(s.clients().findClient(clid)->leaving); });
}

// A channel with a password is listed with "locked" set to 1 and without the password. Its count
// stays 0, and the lobby counts only Ann, not the newcomer. With every channel deleted, the list
// is a single group holding "empty".
TEST_F(Clients, ChannelListCountsSignedInMembersOnly) {
  ChannelRecord extra;
  extra.name = "Quiet";
  extra.password = "$argon2id$stand-in";
  extra.max_users = 4;
  extra.permanent = false;
  extra.sort = 10;
  const int64_t extraId = harness.store.createChannel(extra);
  ASSERT_NE(extraId, 0);
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& newcomer = harness.addPeer(3, 5000);
  ASSERT_NE(harness.connectSignedIn(ann, "Ann"), nullptr);
  ASSERT_NE(harness.connect(newcomer), 0);

  locked([&](Server& s) {
    const Command list = s.clients().buildChannelList();
    ASSERT_EQ(list.groups().size(), 2u);
    EXPECT_EQ(list.getInt("users", 0), 1);
    const Command::Group& quiet = list.groups()[1];
    const Command::Group expected = {{"cid", std::to_string(extraId)},
                                     {"name", "Quiet"},
                                     {"topic", ""},
                                     {"locked", "1"},
                                     {"max_users", "4"},
                                     {"users", "0"},
                                     {"permanent", "0"}};
    EXPECT_EQ(quiet, expected);
  });

  for (const ChannelRecord& channel : *harness.store.listChannels()) {
    ASSERT_TRUE(harness.store.deleteChannel(channel.id));
  }
  locked([&](Server& s) {
    const Command list = s.clients().buildChannelList();
    ASSERT_EQ(list.groups().size(), 1u);
    EXPECT_EQ(list.groups()[0], (Command::Group{{"empty", "1"}}));
  });
}

// With no one signed in, the list is a single "empty" group. Groups are matched by name rather
// than position, so their order is not assumed; "can_speak" is 1 only for the administrator, since
// both have no permission bits.
TEST_F(Clients, UserListShowsSignedInUsersWithTheirFields) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& bob = harness.addPeer(3, 5000);
  locked([&](Server& s) {
    EXPECT_EQ(s.clients().buildUserList().groups()[0], (Command::Group{{"empty", "1"}}));
  });
  Client* annClient = harness.connectSignedIn(ann, "Ann", /*admin=*/true);
  Client* bobClient = harness.connectSignedIn(bob, "Bob");
  ASSERT_NE(annClient, nullptr);
  ASSERT_NE(bobClient, nullptr);
  annClient->perms = 0;  // an administrator may speak without the bit
  bobClient->perms = 0;
  bobClient->away = true;

  locked([&](Server& s) {
    const Command list = s.clients().buildUserList();
    ASSERT_EQ(list.groups().size(), 2u);
    for (size_t group = 0; group < 2; ++group) {
      const bool isAnn = list.getString("name", group) == "Ann";
      const Client& client = isAnn ? *annClient : *bobClient;
      const Command::Group expected = {
          {"clid", std::to_string(client.clid)},
          {"name", client.name},
          {"cid", std::to_string(client.cid())},
          {"uid", client.uid},
          {"admin", isAnn ? "1" : "0"},
          {"mic_muted", "0"},
          {"speakers_muted", "0"},
          {"away", isAnn ? "0" : "1"},
          {"talking", "0"},
          {"can_speak", isAnn ? "1" : "0"},
      };
      EXPECT_EQ(list.groups()[group], expected);
    }
  });
}

}  // namespace
}  // namespace sondaline
