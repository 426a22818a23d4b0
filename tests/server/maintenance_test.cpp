/*
 * Drives the server's periodic upkeep through the harness's simulated clock. Each advance runs the
 * ticks that fall due; these time out silent peers, end peers that never sign in, kick idle users,
 * drain flood levels and run the hourly purge. TestPeer objects record what the server sends them,
 * so tests check both the server's client table through find and the notices each peer received.
 * Timings come from the server's constants, such as kTickIntervalMs, kSignInTimeoutMs and
 * kDepartureGraceMs, so the checks follow their values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/server/server_harness.h"

namespace sondaline {
namespace {

using test::TestPeer;

class Maintenance : public test::HarnessTest {
 protected:
  // The lock is released on return, so the returned pointer is used only for immediate checks.
  // Tests call find again after each advance.
  Client* find(uint16_t clid) {
    const auto lock = server().lockForTest();
    return server().clients().findClient(clid);
  }
  // Advances in steps so that pings keep live peers connected.
  void advanceBy(int64_t total, int64_t step = 1000) {
    // Advances are capped at step, so live peers get their pings in time. For example, total 2500
    // with step 1000 advances 1000, then 1000, then 500.
    for (int64_t done = 0; done < total; done += step)
      harness.advance(std::min(step, total - done));
  }
};

TEST_F(Maintenance, SilentPeerIsAnnouncedAsLostInTheTickThatTimesItOut) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& ghost = harness.addPeer(3, 5000);
  ASSERT_NE(harness.connectSignedIn(ann, "Ann"), nullptr);
  Client* ghostClient = harness.connectSignedIn(ghost, "Ghost");
  ASSERT_NE(ghostClient, nullptr);
  const uint16_t ghostClid = ghostClient->clid;
  ghost.silent = true;

  // After 30 seconds of silence the ghost is still listed and Ann has been told nothing.
  advanceBy(30000);
  EXPECT_NE(find(ghostClid), nullptr);
  EXPECT_FALSE(ann.received("userleft"));

  harness.advance(1000);
  // One more second times the ghost out. Ann gets userleft with reason 1 and "connection lost".
  EXPECT_EQ(find(ghostClid), nullptr);  // in the same tick, without the grace
  const std::vector<Command> left = ann.named("userleft");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].getUint("clid"), ghostClid);
  EXPECT_EQ(left[0].getInt("reason"), 1);
  EXPECT_EQ(left[0].getString("msg"), "connection lost");
}

TEST_F(Maintenance, PeerThatDoesNotSignInWithinFifteenSecondsIsEndedSilently) {
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& lurker = harness.addPeer(3, 5000);
  Client* annClient = harness.connectSignedIn(ann, "Ann");
  ASSERT_NE(annClient, nullptr);
  const uint16_t annClid = annClient->clid;
  const uint16_t lurkerClid = harness.connect(lurker);
  ASSERT_NE(lurkerClid, 0);

  // At exactly the sign-in limit the lurker is not yet marked leaving. The next tick marks it, and
  // the departure grace then removes it. Ann gets no userleft, since the lurker never joined.
  advanceBy(kSignInTimeoutMs);
  ASSERT_NE(find(lurkerClid), nullptr);
  EXPECT_FALSE(find(lurkerClid)->leaving);

  harness.advance(kTickIntervalMs);
  ASSERT_NE(find(lurkerClid), nullptr);
  EXPECT_TRUE(find(lurkerClid)->leaving);
  harness.advance(kDepartureGraceMs);
  EXPECT_EQ(find(lurkerClid), nullptr);
  EXPECT_NE(find(annClid), nullptr);
  EXPECT_FALSE(ann.received("userleft"));
}

TEST_F(Maintenance, IdleUserIsKickedButAnAdministratorIsNot) {
  EXPECT_TRUE(harness.store.setInt("idle_kick_minutes", 5));
  TestPeer& idle = harness.addPeer(2, 5000);
  TestPeer& admin = harness.addPeer(3, 5000);
  Client* idleClient = harness.connectSignedIn(idle, "Idle");
  Client* adminClient = harness.connectSignedIn(admin, "Boss", /*admin=*/true);
  ASSERT_NE(idleClient, nullptr);
  ASSERT_NE(adminClient, nullptr);
  const uint16_t idleClid = idleClient->clid;
  const uint16_t adminClid = adminClient->clid;

  // An idle_kick_minutes value of 5 is 300000 ms. The kick lands on the first tick after that
  // limit.
  advanceBy(300000);
  EXPECT_FALSE(find(idleClid)->leaving);
  harness.advance(kTickIntervalMs);
  ASSERT_NE(find(idleClid), nullptr);
  EXPECT_TRUE(find(idleClid)->leaving);
  ASSERT_EQ(idle.named("kicked").size(), 1u);
  EXPECT_EQ(idle.named("kicked")[0].getString("reason"), "idle too long");
  ASSERT_EQ(admin.named("userleft").size(), 1u);
  // Others see the idle kick as userleft reason 2, the same reason a kick by an admin gives.
  EXPECT_EQ(admin.named("userleft")[0].getInt("reason"), 2);
  EXPECT_FALSE(find(adminClid)->leaving);
}

TEST_F(Maintenance, NobodyIsKickedAsIdleWhenTheLimitIsZeroOrNegative) {
  TestPeer& user = harness.addPeer(2, 5000);
  Client* client = harness.connectSignedIn(user, "User");
  ASSERT_NE(client, nullptr);
  const uint16_t clid = client->clid;
  for (const int64_t minutes : {0, -3}) {
    EXPECT_TRUE(harness.store.setInt("idle_kick_minutes", minutes));
    // Ten minutes pass in 5 second steps, twice the earlier five-minute limit, and neither 0 nor
    // -3 causes a kick.
    advanceBy(10 * 60000, 5000);
    ASSERT_NE(find(clid), nullptr);
    EXPECT_FALSE(find(clid)->leaving) << minutes;
  }
}

TEST_F(Maintenance, FloodLevelDrainsFiveEachSecond) {
  Client* client = nullptr;
  {
    const auto lock = server().lockForTest();
    // The client is put straight into the table with no handshake, at clid 7.
    client = &server().clients().insertClientForTest(7, test::loopback(2, 5000));
    client->joined = true;  // keeps it clear of the sign-in limit
    client->floodLevel = 60;
    // Decay counts from the current clock. Each full second removes 5, so 60 becomes 55 after one
    // second and reaches 0 after twelve. The last advance shows it stays at 0 rather than going
    // below.
    client->floodDecayAt = harness.clock;
  }
  // Just short of one second, nothing has drained yet.
  harness.advance(1000 - kTickIntervalMs);
  EXPECT_EQ(client->floodLevel, 60);
  harness.advance(kTickIntervalMs);
  EXPECT_EQ(client->floodLevel, 55);
  for (int step = 0; step < 11; ++step) harness.advance(1000);
  EXPECT_EQ(client->floodLevel, 0);
  harness.advance(1000);
  EXPECT_EQ(client->floodLevel, 0);
}

TEST_F(Maintenance, HourlyStepPurgesOldChatAndEndedBans) {
  EXPECT_TRUE(harness.store.setInt("chat_retention_days", 7));
  const int64_t now = unixTimeSeconds();
  MessageRecord old;
  old.scope = ScopeServer;
  old.body = "old";
  // Eight days exceeds the 7-day retention, so this message is purged. The one-day-old message
  // stays.
  old.created = now - 8 * 86400;
  MessageRecord recent = old;
  recent.body = "recent";
  recent.created = now - 86400;
  ASSERT_NE(harness.store.addMessage(old), 0);
  ASSERT_NE(harness.store.addMessage(recent), 0);
  BanRecord ended;
  ended.uid = "someone";
  ended.until = now - 10;
  // This ban leaves until unset, so it survives the purge, while the ban that ended 10 seconds ago
  // is removed.
  BanRecord permanent;
  permanent.uid = "someone else";
  ASSERT_NE(harness.store.addBan(ended), 0);
  ASSERT_NE(harness.store.addBan(permanent), 0);

  harness.advance(kTickIntervalMs);  // the first tick after start runs the hourly step
  EXPECT_EQ(harness.store.countMessages(), 1);
  const std::vector<BanRecord> bans = *harness.store.listBans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].uid, "someone else");

  // The ended ban is added again to show that the next purge waits more than kHourlyIntervalMs: it
  // runs only on the tick after that interval.
  ASSERT_NE(harness.store.addBan(ended), 0);
  harness.advance(kHourlyIntervalMs);  // not more than an hour yet
  EXPECT_EQ((*harness.store.listBans()).size(), 2u);
  harness.advance(kTickIntervalMs);
  EXPECT_EQ((*harness.store.listBans()).size(), 1u);
}

// The monotonic clock counts from boot: on a machine up for less than an hour the
// first upkeep used to wait until it passed one hour.
TEST_F(Maintenance, HourlyStepRunsAtStartEvenSoonAfterBoot) {
  BanRecord ended;
  ended.uid = "someone";
  ended.until = unixTimeSeconds() - 10;
  ASSERT_NE(harness.store.addBan(ended), 0);
  // 90000 ms is well under an hour since boot, yet the first tick still runs the purge.
  harness.clock = 90'000;  // a minute and a half after boot
  harness.advance(kTickIntervalMs);
  EXPECT_TRUE((*harness.store.listBans()).empty());
}

}  // namespace
}  // namespace sondaline
