/*
 * Drives the console's moderation commands (kick, ban, unban, move, say) against a test server
 * with signed-in chat clients, then checks the console reply, what each client was sent and what
 * the store keeps. The fixture's run types one console line, signIn connects a client, waitFor and
 * queued read what a client was sent, and lock holds the server lock so the client table and the
 * store can be inspected without the server changing them in between. Tests with connected clients
 * call startServer first; the ban and unban tests that only need the store do without it.
 */
#include "console/moderation_commands.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

using test::ConsoleTest;
using test::expectReply;

// Adds one check on top of the console fixture: whether the server has begun removing a signed-in
// client, read straight from the server's client table.
class ModerationCommands : public ConsoleTest {
 protected:
  // True once the server has started the client's departure.
  bool leaving(const ChatClient& client) {
    // Held across both the lookup and the flag read, so the record cannot be removed or changed
    // between them.
    const auto held = lock();
    const Client* record = server->clients().findClient(client.clid());
    // A missing record also counts as leaving, since a kicked client is dropped from the table
    // once its grace ends.
    return record == nullptr || record->leaving;
  }
};

TEST_F(ModerationCommands, KickTellsEveryoneThenDisconnectsWithTheReason) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Big Bob", 3);
  auto bobby = signIn("Bobby", 4);
  ASSERT_TRUE(ann && bob && bobby);

  // An ambiguous prefix gets the same answer as an unknown name, and nobody is kicked.
  expectReply(run("kick b"), false, "'b' is not connected");  // two names start with it
  expectReply(run("kick"), false, "usage: kick <user> [reason]");
  // The quoted name matches 'Big Bob' regardless of case, and runs of spaces in the reason
  // collapse: '  spamming  the channel' becomes 'spamming the channel'.
  expectReply(run("kick \"big bob\"   spamming  the channel"), true, "kicked Big Bob");

  const std::optional<Command> kicked = bob->waitFor("kicked");
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->getString("reason"), "spamming the channel");
  // Reads the notices Bob has been sent so far, so exactly one announcement must be among them.
  const std::vector<Command> notices = queued(*bob, "notice");
  ASSERT_EQ(notices.size(), 1u);  // the kicked client hears the announcement too
  EXPECT_EQ(notices[0].getString("msg"), "Big Bob was kicked: spamming the channel");

  const std::optional<Command> left = ann->waitFor("userleft");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->getUint("clid"), bob->clid());
  // The others see the kick as reason 2 (the ban test below expects 3), with the kick reason as
  // the message.
  EXPECT_EQ(left->getInt("reason"), 2);
  EXPECT_EQ(left->getString("msg"), "spamming the channel");
  EXPECT_EQ(queued(*ann, "notice").at(0).getString("msg"),
            "Big Bob was kicked: spamming the channel");
  // Only the matched client is removed; Bobby, whose name also starts with 'b', stays connected.
  EXPECT_TRUE(leaving(*bob));
  EXPECT_FALSE(leaving(*bobby));

  // The full name 'bobby' picks Bobby alone, and no reason is typed.
  expectReply(run("kick bobby"), true, "kicked Bobby");
  const std::optional<Command> plain = bobby->waitFor("kicked");
  ASSERT_TRUE(plain);
  // With no reason given, the default text is sent.
  EXPECT_EQ(plain->getString("reason"), "kicked by the server");
}

// A kicked client stays in the table for a short grace; the console no longer sees it
// then. The test holds the server lock, so the grace cannot end in between.
TEST_F(ModerationCommands, AKickedClientIsNeitherListedNorActedOnAgain) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  {
    const auto held = lock();
    expectReply(run("kick bob"), true, "kicked Bob");
    // Bob's record is still in the table here, so everything below runs while the kick is in its
    // grace.
    ASSERT_NE(server->clients().findClient(bob->clid()), nullptr);
    // A second kick finds no one: a client marked leaving is treated as not connected.
    expectReply(run("kick bob"), false, "'bob' is not connected");
    expectReply(run("move bob Lobby"), false, "'bob' is not connected");
    // The listing leaves out the leaving client; the full output is printed on failure.
    EXPECT_EQ(run("who").text.find("Bob"), std::string::npos) << run("who").text;
    // Lobby counts only Ann, and status shows one online out of the default 32.
    EXPECT_NE(run("channels").text.find("  Lobby  (1 here)"), std::string::npos)
        << run("channels").text;
    EXPECT_NE(run("status").text.find("  online    1 of 32\n"), std::string::npos);
    // Still a stored user: banned and granted as such, but not disconnected twice.
    expectReply(run("ban bob 60"), true, "ban #1 added for Bob, 1m");
    EXPECT_EQ(run("admin add bob").text, "Bob (" + bob->uid() + ") is now an admin");
    // Neither a new default nor a channel move announces Bob to the others again.
    expectReply(run("perm set chat off"), true, "default for chat is now off");
    ASSERT_TRUE(run("channel add Side").ok);
    expectReply(run("channel remove Lobby"), true, "removed channel 'Lobby'");
    // Checked again at the end: had Bob's record gone, the checks above could have passed only
    // because he had left.
    EXPECT_NE(server->clients().findClient(bob->clid()), nullptr)
        << "the grace ended during the test";
  }
  // Lets Ann catch up once the lock is released, so the notices caused above are in her queue.
  sync(*ann);
  for (const char* name : {"userupdated", "usermoved"}) {
    for (const Command& notice : queued(*ann, name)) {
      // Any update or move notice Ann received must be about herself, never about Bob.
      EXPECT_EQ(notice.getUint("clid"), ann->clid()) << name << " about Bob";
    }
  }
  const std::vector<Command> left = queued(*ann, "userleft");
  ASSERT_EQ(left.size(), 1u);  // the kick, announced once
  EXPECT_EQ(left[0].getUint("clid"), bob->clid());
}

TEST_F(ModerationCommands, BanOfAConnectedUserStoresItAndDisconnects) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  // The two readings bracket the stored expiry: it must lie between before + 3600 and after +
  // 3600.
  const int64_t before = unixTimeSeconds();
  // 3600 seconds show as 1h, and the reply counts the one client disconnected.
  expectReply(run("ban bob 3600 flooding"), true, "ban #1 added for Bob, 1h, disconnected 1");
  const int64_t after = unixTimeSeconds();

  const std::optional<Command> banned = bob->waitFor("banned");
  ASSERT_TRUE(banned);
  EXPECT_EQ(banned->getString("reason"), "flooding");
  const std::optional<Command> left = ann->waitFor("userleft");
  ASSERT_TRUE(left);
  // A ban reaches the others as reason 3, distinct from the kick's 2.
  EXPECT_EQ(left->getInt("reason"), 3);
  EXPECT_TRUE(leaving(*bob));

  const auto held = lock();
  const std::vector<BanRecord> bans = *store.listBans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].uid, bob->uid());
  EXPECT_EQ(bans[0].name, "Bob");
  // A ban by user stores no address.
  EXPECT_EQ(bans[0].ip, "");
  EXPECT_EQ(bans[0].reason, "flooding");
  EXPECT_GE(bans[0].until, before + 3600);
  EXPECT_LE(bans[0].until, after + 3600);
}

TEST_F(ModerationCommands, BanDurationsAndReasonsOfAKnownUser) {
  (void)store.recordSignIn("uid-carl", "Carl", "");
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Cases run in order against one store, so ban ids go 1, 2, 3 and so on. A token that is not a
  // plain non-negative number, such as 10m or -5, is no duration: it starts the reason and the ban
  // is permanent. 90 seconds show as 1m.
  const struct {
    std::string line;
    std::string shown;
    int64_t seconds;  // 0 = permanent
    std::string reason;
  } cases[] = {
      {"ban carl", "permanent", 0, "banned by the server"},
      {"ban carl 0", "permanent", 0, "banned by the server"},
      {"ban carl 10m", "permanent", 0, "10m"},
      {"ban carl 90 too   loud", "1m", 90, "too loud"},
      {"ban carl -5 cheating", "permanent", 0, "-5 cheating"},
      // Past the end of time: permanent rather than wrapped into the past.
      {"ban carl " + std::to_string(max), "permanent", 0, "banned by the server"},
      {"ban carl 99999999999999999999999", "permanent", 0, "banned by the server"},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ++id;
    const int64_t now = unixTimeSeconds();
    expectReply(run(c.line), true, "ban #" + std::to_string(id) + " added for Carl, " + c.shown);
    // The newest ban is read as the last one listed; the id check confirms it is the one just
    // added.
    const BanRecord ban = (*store.listBans()).back();
    EXPECT_EQ(ban.id, id);
    EXPECT_EQ(ban.uid, "uid-carl");
    EXPECT_EQ(ban.reason, c.reason);
    // A permanent ban is stored with until 0, a timed one with the current time plus the seconds,
    // taken within the time the command ran.
    if (c.seconds == 0) {
      EXPECT_EQ(ban.until, 0);
    } else {
      EXPECT_GE(ban.until, now + c.seconds);
      EXPECT_LE(ban.until, unixTimeSeconds() + c.seconds);
    }
  }
  expectReply(run("ban"), false, "usage: ban <user> [seconds] [reason] | ban ip <address> ...");
  expectReply(run("ban zed"), false, "no user matching 'zed'");
  // The subcommand word matches regardless of case, so 'IP' with no address gets the ip usage.
  expectReply(run("ban IP"), false, "usage: ban ip <address> [seconds] [reason]");
  EXPECT_EQ((*store.listBans()).size(), std::size(cases));  // the refusals stored nothing
}

TEST_F(ModerationCommands, BanByAddressHitsEveryClientFromItAndNoOneElse) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  // Bob and Carl sign in with the same number, 3, and are the two the address ban hits; Ann, with
  // 2, stays connected.
  auto carl = signIn("Carl", 3);
  ASSERT_TRUE(ann && bob && carl);
  // 'disconnected 2' counts both of the banned address's clients, and 'shared flat' becomes the
  // reason.
  expectReply(run("ban ip 127.0.0.3 60 shared flat"), true,
              "ban #1 added for 127.0.0.3, 1m, disconnected 2");
  ASSERT_TRUE(bob->waitFor("banned"));
  ASSERT_TRUE(carl->waitFor("banned"));
  EXPECT_TRUE(leaving(*bob));
  EXPECT_TRUE(leaving(*carl));
  EXPECT_FALSE(leaving(*ann));
  const auto held = lock();
  const BanRecord ban = (*store.listBans()).at(0);
  EXPECT_EQ(ban.ip, "127.0.0.3");
  // An address ban carries no user id or name.
  EXPECT_EQ(ban.uid, "");
  EXPECT_EQ(ban.name, "");
  EXPECT_EQ(ban.reason, "shared flat");
}

TEST_F(ModerationCommands, UnbanRemovesByIdOnly) {
  // Added straight to the store, with only an address and no server running.
  BanRecord ban;
  ban.ip = "203.0.113.7";
  const int64_t id = store.addBan(ban);
  ASSERT_NE(id, 0);
  expectReply(run("unban"), false, "usage: unban <id>   (see bans)");
  // A non-numeric id gets the same answer as an id that does not exist.
  expectReply(run("unban abc"), false, "no ban with that id");
  expectReply(run("unban " + std::to_string(id)), true, "ban removed");
  // Removing the same id a second time fails, and the store ends empty.
  expectReply(run("unban " + std::to_string(id)), false, "no ban with that id");
  EXPECT_TRUE((*store.listBans()).empty());
}

TEST_F(ModerationCommands, MoveIgnoresPasswordAndLimitAndTellsTheClient) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  ChannelRecord locked;
  locked.name = "Locked";
  // move takes no password, so this one is never given; with max_users 1 the channel is full once
  // Ann is in.
  locked.password = "$argon2id$not-a-hash-anyone-could-match";
  locked.max_users = 1;
  int64_t lockedId = 0;
  {
    // The store is changed only while the server lock is held.
    const auto held = lock();
    lockedId = store.createChannel(locked);
  }
  ASSERT_NE(lockedId, 0);

  sync(*ann);
  ann->notifications().clear();  // Bob's arrival
  // The lowercase name still finds Lobby; since Bob is already there, the move succeeds and
  // nothing is sent to anyone.
  expectReply(run("move bob lobby"), true, "already there");
  // Both clients are synced so that a stray notice would show up in the checks below.
  sync(*bob);
  sync(*ann);
  EXPECT_TRUE(bob->notifications().empty());
  EXPECT_TRUE(ann->notifications().empty());

  expectReply(run("move ann locked"), true, "moved Ann to Locked");
  expectReply(run("move bob LOCKED"), true, "moved Bob to Locked");  // full: moved anyway
  const std::optional<Command> notice = bob->waitFor("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->getString("msg"), "You were moved to Locked.");
  const std::vector<Command> moves = queued(*bob, "usermoved");
  ASSERT_EQ(moves.size(), 2u);  // Ann's, then its own
  EXPECT_EQ(moves[1].getUint("clid"), bob->clid());
  EXPECT_EQ(moves[1].getUint("cid"), static_cast<uint64_t>(lockedId));
  // from is the channel Bob left, the fixture's lobby.
  EXPECT_EQ(moves[1].getUint("from"), static_cast<uint64_t>(lobby));
  {
    const auto held = lock();
    // The server's own record agrees with the notice.
    EXPECT_EQ(server->clients().findClient(bob->clid())->cid(), lockedId);
  }

  expectReply(run("move bob"), false, "usage: move <user> <channel>");
  expectReply(run("move zed lobby"), false, "'zed' is not connected");
  // An unknown channel name is refused and nobody moves.
  expectReply(run("move bob Nowhere"), false, "no channel called 'Nowhere'");
}

TEST_F(ModerationCommands, SayStoresAndSendsServerWideChat) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);
  // Unquoted words are joined with single spaces and a quoted word is kept as typed: hello, there
  // and '  spaced  ' give 'hello there   spaced  '.
  expectReply(run("say hello    there \"  spaced  \""), true, "said to everyone");
  const std::optional<Command> chat = ann->waitFor("chat");
  ASSERT_TRUE(chat);
  // The whole notice is compared with one built from the stored record, so its timestamp and id
  // must be those of the stored message.
  EXPECT_EQ(chat->toText(), [&] {
    const auto held = lock();
    const MessageRecord stored = (*store.serverHistory(1, 0)).at(0);
    EXPECT_EQ(stored.scope, ScopeServer);
    EXPECT_EQ(stored.sender_name, "server");
    EXPECT_EQ(stored.sender_uid, "");
    EXPECT_EQ(stored.body, "hello there   spaced  ");
    Command expected("chat");
    expected.setInt("scope", 3);
    expected.set("from", "server");
    expected.set("fromuid", "");
    expected.set("msg", "hello there   spaced  ");
    expected.setUint("ts", static_cast<uint64_t>(stored.created));
    expected.setInt("id", stored.id);
    return expected.toText();
  }());

  // 2001 bytes: cut to at most 1024 without splitting a character.
  std::string longText = "a";
  // 'a' then 1000 two-byte é: byte 1023 begins a pair, so a 1024-byte cut would split it, and 1023
  // bytes are kept.
  for (int i = 0; i < 1000; ++i) longText += "\xC3\xA9";
  expectReply(run("say " + longText), true, "said to everyone");
  const std::optional<Command> cut = ann->waitFor("chat");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->getString("msg"), longText.substr(0, 1023));
  // An empty message is refused.
  expectReply(run("say"), false, "usage: say <message>");
}

}  // namespace
}  // namespace sondaline
