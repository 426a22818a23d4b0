/*
 * Tests kick and ban requests end to end on a HarnessServer: who may send them, which targets are
 * refused, what every client is told, and what a ban stores. Ann, the first to sign in, acts as
 * the administrator. expectReply checks each reply's code and text. sync makes sure everything
 * sent earlier has arrived before queued looks at a client. The bans and present helpers read the
 * store and the client table under the server lock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/server/harness_server.h"

namespace sondaline::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class ModerationRequests : public HarnessServer {
 protected:
  std::vector<BanRecord> bans() {
    const auto held = lock();
    return (*store.listBans());
  }
  // A client marked leaving counts as gone even while its record is still in the table.
  bool present(const HarnessClient& client) {
    const auto held = lock();
    const Client* record = server->clients().findClient(client.clid());
    return record != nullptr && !record->leaving;
  }
};

TEST_F(ModerationRequests, UsersMayNeitherKickNorBan) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  const std::string catClid = std::to_string(cat->clid());
  // Refusals to non-admins use code 6, the same code used below for targets that are admins.
  expectReply(bob->request(makeRequest("kick", {{"clid", catClid}})), 6, "only admins can kick");
  expectReply(bob->request(makeRequest("ban", {{"clid", catClid}})), 6, "only admins can ban");
  EXPECT_TRUE(present(*cat));
  EXPECT_TRUE(bans().empty());
  // sync comes first, so any notice the refused requests had caused would already be queued.
  sync(*cat);
  EXPECT_TRUE(cat->notifications().empty());
}

TEST_F(ModerationRequests, AdminsAndAbsentTargetsAreRefused) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);
  // This client never signs in, so it must be refused as a target exactly like an unknown clid.
  auto waiting = connectOnly(9);  // connected, never signed in
  ASSERT_NE(waiting, nullptr);
  auto boss = signIn("Boss", 3);
  ASSERT_TRUE(boss);
  {
    // A second administrator, as the console would make one.
    const auto held = lock();
    // The role is set straight on the server's record, so Boss is an admin without signing in as
    // one.
    server->clients().findClient(boss->clid())->role = Role::Admin;
  }

  struct Case {
    std::string request;
    Fields fields;
    int64_t code;
    std::string text;
  };
  const std::string self = std::to_string(ann->clid());
  const std::string other = std::to_string(boss->clid());
  // The cases include a missing clid and a clid 65536 above the waiting client's. Both must find
  // nobody, rather than falling back to some existing client.
  const std::vector<Case> cases = {
      {"kick", {{"clid", "4000"}}, 8, "no such user"},
      {"kick", {}, 8, "no such user"},
      {"kick", {{"clid", std::to_string(waiting->clid())}}, 8, "no such user"},
      {"ban", {{"clid", std::to_string(waiting->clid())}}, 8, "no such user"},
      {"kick", {{"clid", std::to_string(65536 + waiting->clid())}}, 8, "no such user"},
      {"kick", {{"clid", self}}, 6, "admins cannot be kicked"},
      {"kick", {{"clid", other}}, 6, "admins cannot be kicked"},
      {"ban", {{"clid", self}}, 6, "admins cannot be banned"},
      {"ban", {{"clid", other}, {"seconds", "60"}}, 6, "admins cannot be banned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(makeRequest(c.request, c.fields).toText());
    expectReply(ann->request(makeRequest(c.request, c.fields)), c.code, c.text);
  }
  EXPECT_TRUE(bans().empty());
  EXPECT_TRUE(present(*boss));
  EXPECT_TRUE(present(*waiting));
  sync(*boss);
  // No notice reached Boss, so none of the refused requests was announced.
  EXPECT_TRUE(queued(*boss, "notice").empty());
}

TEST_F(ModerationRequests, KickWithoutReasonTellsEveryoneAndStoresNothing) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  const Identity bobIdentity = bob->identity();

  // With no reason given, "kicked" appears as the reason in the notice, in userleft and in the
  // kicked message.
  expectReply(ann->request(makeRequest("kick", {{"clid", std::to_string(bob->clid())}})), 0, "ok");
  for (HarnessClient* client : {ann.get(), cat.get()}) {
    sync(*client);
    ASSERT_EQ(queued(*client, "notice").size(), 1u);
    EXPECT_EQ(queued(*client, "notice")[0].getString("msg"), "Bob was kicked by Ann: kicked");
    ASSERT_EQ(queued(*client, "userleft").size(), 1u);
    const Command left = queued(*client, "userleft")[0];
    EXPECT_EQ(left.getUint("clid"), bob->clid());
    EXPECT_EQ(left.getInt("reason"), 2);
    EXPECT_EQ(left.getString("msg"), "kicked");
  }
  // The target receives the same notice as everyone else, followed by its own kicked message.
  const std::optional<Command> notice = bob->waitFor("notice");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->getString("msg"), "Bob was kicked by Ann: kicked");
  const std::optional<Command> kicked = bob->waitFor("kicked");
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(kicked->getString("reason"), "kicked");
  EXPECT_FALSE(present(*bob));
  EXPECT_TRUE(bans().empty());

  // Nothing keeps the kicked identity out.
  auto again = signIn("Bobby", 5, bobIdentity);
  // A kick stores no ban, so the same identity signs in again from another address.
  EXPECT_TRUE(again);
}

TEST_F(ModerationRequests, BanStoresIdentityReasonAndEnd) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);

  struct Case {
    Fields fields;  // besides "clid"
    std::string reason;
    int64_t duration;  // 0 = permanent
  };
  // The cases cover several rules. Control bytes, line feeds and tabs are removed from the reason.
  // Zero, negative or overflowing seconds all store a permanent ban with until 0. An omitted
  // reason becomes "banned", while an empty reason stays empty.
  const std::vector<Case> cases = {
      {{{"seconds", "3600"}, {"reason", "cool\x01 off"}}, "cool off", 3600},
      // One line, as it goes into the log: a line feed cannot forge an entry.
      {{{"reason", "spam\n2024-01-01 00:00:00 [Info] [server] x\tis admin"}},
       "spam2024-01-01 00:00:00 [Info] [server] xis admin",
       0},
      {{{"seconds", "0"}}, "banned", 0},
      {{{"seconds", "-5"}}, "banned", 0},
      {{{"reason", ""}}, "", 0},
      {{{"seconds", "9223372036854775807"}}, "banned", 0},  // too long to add: permanent
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(makeRequest("ban", c.fields).toText());
    const std::string name = "Target" + std::to_string(++index);
    auto target = signIn(name, 10 + index);
    ASSERT_TRUE(target);
    Command request = makeRequest("ban", c.fields);
    request.set("clid", std::to_string(target->clid()));
    ann->notifications().clear();
    // Ann's queue is cleared before each ban, so the counts below see only this ban's notice and
    // userleft.
    expectReply(ann->request(request), 0, "ok");

    const std::vector<BanRecord> stored = bans();
    ASSERT_FALSE(stored.empty());
    const BanRecord& ban = stored.back();
    EXPECT_EQ(ban.uid, target->uid());
    EXPECT_EQ(ban.name, name);
    // The stored ban records no IP address; it is keyed by identity alone.
    EXPECT_EQ(ban.ip, "");
    EXPECT_EQ(ban.reason, c.reason);
    // Both times come from the server's wall clock.
    EXPECT_EQ(ban.created, harness.wallClock);
    EXPECT_EQ(ban.until, c.duration > 0 ? harness.wallClock + c.duration : 0);
    ASSERT_EQ(queued(*ann, "notice").size(), 1u);
    EXPECT_EQ(queued(*ann, "notice")[0].getString("msg"), name + " was banned by Ann: " + c.reason);
    ASSERT_EQ(queued(*ann, "userleft").size(), 1u);
    // Others see a ban as userleft reason 3, compared with 2 for a kick.
    EXPECT_EQ(queued(*ann, "userleft")[0].getInt("reason"), 3);
    const std::optional<Command> banned = target->waitFor("banned");
    ASSERT_TRUE(banned.has_value());
    EXPECT_EQ(banned->getString("reason"), c.reason);
    EXPECT_FALSE(present(*target));
  }
}

TEST_F(ModerationRequests, BannedIdentityIsRefusedAtTheNextHandshake) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  const Identity bobIdentity = bob->identity();
  const Identity catIdentity = cat->identity();
  expectReply(
      ann->request(makeRequest("ban", {{"clid", std::to_string(bob->clid())}, {"reason", "spam"}})),
      0, "ok");
  expectReply(
      ann->request(makeRequest("ban", {{"clid", std::to_string(cat->clid())}, {"reason", ""}})), 0,
      "ok");

  // At the handshake, a ban stored with an empty reason is shown as a generic text, while "spam"
  // is shown as stored. Both refusals carry code 5.
  for (const auto& [identity, text] : std::vector<std::pair<Identity, std::string>>{
           {bobIdentity, "spam"}, {catIdentity, "you are banned from this server"}}) {
    // The returning client reuses the banned identity but connects from a new address, 127.0.0.7.
    auto returning = newClient(7, identity);
    const ConnectResult result = returning->connect();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.rejectCode, 5);
    EXPECT_EQ(result.reason, text);
  }
  // A fresh identity from the same address is let in: the ban names the identity only.
  EXPECT_TRUE(signIn("Bea", 3));
}

}  // namespace
}  // namespace sondaline::test
