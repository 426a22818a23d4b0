/*
 * Checks that the server's per-channel member lists, read through members().of, agree with a full
 * scan of the client table. The cases cover sign-in, moves, every kind of departure, channel
 * deletion and clid reuse. Each helper takes the server lock for its own reads or changes, so
 * tests call them between requests without holding it. expectListsMatchTheTable is the shared
 * check: it rebuilds each channel's members from the table and compares sets, duplicates and
 * counts. It then checks that clients who are not joined, or are leaving, have cid 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/maintenance.h"
#include "tests/server/harness_server.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

class ChannelMembership : public HarnessServer {
 protected:
  // The clids the server lists as members of `cid`.
  std::set<uint16_t> listed(int64_t cid) {
    const auto held = lock();
    std::set<uint16_t> clids;
    // Reads under lock(), since the lists change as the server handles requests.
    for (const Client* member : server->clients().members().of(cid)) clids.insert(member->clid);
    return clids;
  }

  // The lists against a search of the whole table, as the server did before it kept
  // them: every joined client that is not leaving is listed under its cid and nowhere
  // else, every other client has cid 0, and every listed client is one of the table's.
  void expectListsMatchTheTable(const std::vector<int64_t>& cids) {
    const auto held = lock();
    const ClientTable& clients = server->clients();
    for (const int64_t cid : cids) {
      std::set<const Client*> searched;
      for (const auto& [clid, client] : clients) {
        if (client->joined && !client->leaving && client->cid() == cid) {
          searched.insert(client.get());
        }
      }
      const std::span<Client* const> members = clients.members().of(cid);
      const std::set<const Client*> kept(members.begin(), members.end());
      // Turning the list into a set hides duplicates, so comparing the sizes catches a client
      // listed twice.
      EXPECT_EQ(kept.size(), members.size()) << "a client listed twice in " << cid;
      EXPECT_EQ(kept, searched) << "channel " << cid;
      // membersOf is a separate count and must agree with the scan as well.
      EXPECT_EQ(clients.membersOf(cid), static_cast<int64_t>(searched.size()));
    }
    for (const auto& [clid, client] : clients) {
      if (!client->joined || client->leaving) {
        // A client not joined or leaving must have cid 0, so it can match no channel in the scan
        // above.
        EXPECT_EQ(client->cid(), 0) << "clid " << clid;
      } else {
        EXPECT_NE(client->cid(), 0) << "clid " << clid;
      }
    }
  }

  void closeConnectionOf(const HarnessClient& client) {
    const auto held = lock();
    Client* record = server->clients().findClient(client.clid());
    ASSERT_NE(record, nullptr);
    // Closing from the server side leaves the client with no chance to say it left, as with a lost
    // connection.
    record->connection->close("test");
  }

  // Present in the table but leaving.
  bool isLeaving(const HarnessClient& client) {
    const auto held = lock();
    const Client* record = server->clients().findClient(client.clid());
    // A record already removed gives false, so this is true only during the departure grace.
    return record != nullptr && record->leaving;
  }
};

TEST_F(ChannelMembership, ListFollowsSignInMovesAndEveryKindOfDeparture) {
  const int64_t other = addChannel("Other", 1);
  const std::vector<int64_t> channels = {lobby, other};
  auto ann = signIn("Ann", 2);  // the administrator
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  auto dan = signIn("Dan", 5);
  auto eve = signIn("Eve", 6);
  auto fay = signIn("Fay", 7);
  // waiting is connected but not signed in. It appears in no list, and the cid-0 check covers it.
  auto waiting = connectOnly(8);
  ASSERT_TRUE(ann && bob && cat && dan && eve && fay && waiting);
  EXPECT_EQ(listed(lobby), (std::set<uint16_t>{ann->clid(), bob->clid(), cat->clid(), dan->clid(),
                                               eve->clid(), fay->clid()}));
  EXPECT_TRUE(listed(other).empty());
  expectListsMatchTheTable(channels);

  expectReply(bob->request(makeRequest("joinchannel", {{"cid", std::to_string(other)}})), 0, "ok");
  expectReply(fay->request(makeRequest("joinchannel", {{"cid", std::to_string(other)}})), 0, "ok");
  EXPECT_EQ(listed(other), (std::set<uint16_t>{bob->clid(), fay->clid()}));
  expectListsMatchTheTable(channels);
  expectReply(fay->request(makeRequest("joinchannel", {{"cid", std::to_string(lobby)}})), 0, "ok");
  EXPECT_EQ(listed(other), std::set<uint16_t>{bob->clid()});
  EXPECT_EQ(listed(lobby),
            (std::set<uint16_t>{ann->clid(), cat->clid(), dan->clid(), eve->clid(), fay->clid()}));

  // Each departure takes the client out at once, while it is still in the table.
  cat->disconnect();
  expectReply(ann->request(makeRequest("kick", {{"clid", std::to_string(dan->clid())}})), 0, "ok");
  expectReply(ann->request(makeRequest("ban", {{"clid", std::to_string(eve->clid())}})), 0, "ok");
  // All three are still in the table, so only the lists must drop them.
  for (const HarnessClient* gone : {cat.get(), dan.get(), eve.get()}) {
    EXPECT_TRUE(isLeaving(*gone)) << gone->clid();
  }
  EXPECT_EQ(listed(lobby), (std::set<uint16_t>{ann->clid(), fay->clid()}));
  expectListsMatchTheTable(channels);

  // A lost connection is noticed on the next tick.
  closeConnectionOf(*bob);
  // Advancing one tick interval lets the server notice the closed connection.
  harness.advance(kTickIntervalMs);
  EXPECT_TRUE(listed(other).empty());
  expectListsMatchTheTable(channels);

  // After the grace, the leaving clients leave the table; the lists stay as they were.
  harness.advance(kDepartureGraceMs + kTickIntervalMs);
  EXPECT_EQ(listed(lobby), (std::set<uint16_t>{ann->clid(), fay->clid()}));
  expectListsMatchTheTable(channels);
}

TEST_F(ChannelMembership, DeletedChannelsMembersMoveToTheFirstChannelAndThoseLeavingStayGone) {
  const int64_t doomed = addChannel("Doomed", 1);
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  for (HarnessClient* mover : {bob.get(), cat.get()}) {
    expectReply(mover->request(makeRequest("joinchannel", {{"cid", std::to_string(doomed)}})), 0,
                "ok");
  }
  cat->disconnect();  // still in its grace when the channel goes
  ASSERT_TRUE(isLeaving(*cat));
  // Clearing Ann's notifications first means only the deletion's moves are counted.
  ann->notifications().clear();

  expectReply(ann->request(makeRequest("deletechannel", {{"cid", std::to_string(doomed)}})), 0,
              "ok");
  // Bob moves to the lobby, and Cat, who is leaving, is not added back.
  EXPECT_EQ(listed(lobby), (std::set<uint16_t>{ann->clid(), bob->clid()}));
  EXPECT_TRUE(listed(doomed).empty());
  EXPECT_EQ(channelOf(*bob), lobby);
  expectListsMatchTheTable({lobby, doomed});
  // One move announced, for Bob; Cat was announced as gone and is not brought back.
  sync(*ann);
  const std::vector<Command> moves = queued(*ann, "usermoved");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].getUint("clid"), bob->clid());
  EXPECT_EQ(moves[0].getUint("cid"), static_cast<uint64_t>(lobby));
  EXPECT_EQ(moves[0].getUint("from"), static_cast<uint64_t>(doomed));
}

TEST_F(ChannelMembership, ReusedClidIsListedForTheNewClientOnly) {
  const int64_t other = addChannel("Other", 1);
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  // Bob's clid is saved so it can be forced onto the next sign-in.
  const uint16_t reused = bob->clid();
  expectReply(bob->request(makeRequest("joinchannel", {{"cid", std::to_string(other)}})), 0, "ok");
  bob->disconnect();
  // Grace plus one tick removes Bob from the table, which the assertion checks before the clid is
  // reused.
  harness.advance(kDepartureGraceMs + kTickIntervalMs);
  {
    const auto held = lock();
    ASSERT_EQ(server->clients().findClient(reused), nullptr);
    // Makes Cat receive Bob's old clid.
    server->clients().setNextClidForTest(reused);
  }

  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->clid(), reused);
  // Cat is listed in the lobby, and Bob's old entry in Other is gone.
  EXPECT_EQ(listed(lobby), (std::set<uint16_t>{ann->clid(), reused}));
  EXPECT_TRUE(listed(other).empty());
  expectListsMatchTheTable({lobby, other});
  {
    const auto held = lock();
    // Compares pointers, so the lobby list must hold Cat's current record, not just an entry with
    // the same clid.
    const std::span<Client* const> members = server->clients().members().of(lobby);
    EXPECT_NE(std::find(members.begin(), members.end(), server->clients().findClient(reused)),
              members.end());
  }

  // The new holder of the clid hears its channel.
  const Bytes voice = {0x01, 0x02, 0x03, 0x04};
  // One packet from Ann must give Cat exactly one packet.
  ann->sendVoice(PacketType::Voice, voice);
  harness.pump();
  EXPECT_EQ(cat->voice().size(), 1u);
}

}  // namespace
}  // namespace sondaline::test
