/*
 * Checks the text of the console's listing commands: status, who, users, bans, channels, config
 * and history. Client records are inserted straight into the server's client table through
 * Listings::addJoined, or real clients sign in after the server starts, and stored rows are
 * written to the Store directly. Expected replies are built with the same helpers the listings
 * use, such as formatLocalTime, so the checks hold in any time zone. One test shows that text from
 * clients or stored rows comes back escaped and adds no lines.
 */
#include "console/listing_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

using test::ConsoleTest;
using test::expectReply;

// Collects the lines into a multiset so listings whose row order is not fixed compare by content;
// as the who test expects, the trailing newline adds no entry.
std::multiset<std::string> linesOf(const std::string& text) {
  std::multiset<std::string> lines;
  for (const std::string& line : splitText(text, '\n', false)) lines.insert(line);
  return lines;
}

const std::string kE = "\xC3\xA9";  // a two-byte character

std::string repeat(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

// Counts newline characters; for listings whose rows each end in one, that is the row count.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Listings : public ConsoleTest {
 protected:
  // A client record without a connection, signed in to the lobby unless `signedIn`
  // is false.
  Client& addJoined(uint16_t clid, const std::string& name, const std::string& ip,
                    bool signedIn = true) {
    const auto held = lock();
    Client& client = server->clients().insertClientForTest(clid, resolveEndpoint(ip, clid).value());
    client.name = name;
    client.uid = "uid-" + name;
    client.perms = 1;  // may speak
    client.joined = signedIn;
    if (signedIn) {
      EXPECT_TRUE(server->clients().moveToChannel(client, lobby));
    }
    return client;
  }
  void move(Client& client, int64_t cid) {
    const auto held = lock();
    EXPECT_TRUE(server->clients().moveToChannel(client, cid));
  }
};

TEST_F(Listings, StatusSummarisesTheRunningServer) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  const std::string port = std::to_string(server->boundPort());
  // The uptime is matched as a single digit of seconds, since the reply is read right after
  // starting; 32 is the default user limit that config also shows.
  const std::regex layout("Sondaline Server on port " + port +
                          "\n  uptime    [0-9]s\n"
                          "  online    2 of 32\n"
                          "  channels  1\n"
                          "  known     2 users, 1 admins\n"
                          "  messages  0 stored\n"
                          "  password  no");
  ConsoleReply reply = run("status");
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(std::regex_match(reply.text, layout)) << reply.text;

  {
    const auto held = lock();
    // A non-empty password setting turns the last line to yes.
    EXPECT_TRUE(store.setSetting("password", "$argon2id$stand-in"));
  }
  reply = run("status");
  EXPECT_TRUE(reply.text.ends_with("\n  password  yes")) << reply.text;
}

TEST_F(Listings, WhoShowsEachClientWithItsFlagsAndThoseSigningIn) {
  // Ann is made an admin, Bob gets flags set under the lock, Carl is moved to an unstored channel,
  // and Dora never signs in.
  addJoined(1, "Ann", "127.0.0.2").role = Role::Admin;
  Client& bob = addJoined(2, "Bob", "::1");
  Client& carl = addJoined(3, "Carl", "127.0.0.4");
  addJoined(4, "Dora", "127.0.0.5", false);
  {
    const auto held = lock();
    bob.away = true;
    bob.micMuted = true;
    bob.perms = 0;
  }
  move(carl, 999);  // a channel that is not stored (deleted underneath it)
  const ConsoleReply reply = run("who");
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.text.ends_with("\n"));
  // A record not yet signed in shows only its address, an unknown channel shows '?', and perms 0
  // adds 'cannot speak'; none of these records shows a round-trip time.
  EXPECT_EQ(linesOf(reply.text), (std::multiset<std::string>{
                                     "  (signing in)  127.0.0.5",
                                     "  Ann [admin]  in Lobby  127.0.0.2",
                                     "  Bob  in Lobby  ::1  away  mic off  cannot speak",
                                     "  Carl  in ?  127.0.0.4",
                                 }));
}

TEST_F(Listings, WhoShowsTheRoundTripOfARealConnection) {
  startServer();
  auto ann = signIn("Ann", 7);
  ASSERT_TRUE(ann);
  const auto held = lock();  // the estimate cannot move while it is read and listed
  const Client* record = server->clients().findClient(ann->clid());
  ASSERT_NE(record, nullptr);
  // The round trip appears as whole milliseconds after the address.
  const auto rtt = static_cast<int64_t>(record->connection->smoothedRtt());
  expectReply(run("online"), true,
              "  Ann [admin]  in Lobby  127.0.0.7  " + std::to_string(rtt) + "ms\n");
}

TEST_F(Listings, UsersListsTheMostRecentlySeenInColumns) {
  // Twelve users; id 12 seen last, then id 7, then the others in id order.
  for (int id = 1; id <= 12; ++id) {
    // Sign-in times: id 12 at 2000, id 7 at 1900, id 1 at 0, the rest at 1000 plus the id. The
    // newest three are therefore 12, 7 and 11, and id 1, at time 0, comes last as never.
    storeNow = id == 12 ? 2000 : id == 7 ? 1900 : id == 1 ? 0 : 1000 + id;
    // 30 bytes: the cut at 24 falls inside a two-byte character.
    const std::string name = id == 7 ? "a" + repeat(kE, 14) + "b" : "user" + std::to_string(id);
    const UserRecord user = store.recordSignIn("uid" + std::to_string(id), name, "");
    ASSERT_EQ(user.id, id);
  }
  EXPECT_TRUE(store.setAdmin(12, true));

  const std::string header = "   id  name                      admin  last seen\n";
  // The 30-byte name of id 7 is cut at 24 bytes: 'a' plus eleven two-byte characters is 23 bytes,
  // and the 24th is the first byte of the twelfth, kept as is.
  expectReply(run("users 3"), true,
              header + "  12  user12                    yes    " + formatLocalTime(2000) + "\n" +
                  "   7  a" + repeat(kE, 11) + "\xC3  no     " + formatLocalTime(1900) + "\n" +
                  "  11  user11                    no     " + formatLocalTime(1011) + "\n");

  const std::string all = run("users 0").text;
  // 'users 0' lists all twelve users plus the header.
  EXPECT_EQ(lineCount(all), 13u);
  EXPECT_TRUE(all.ends_with("\n   1  user1                     no     never\n")) << all;
  EXPECT_EQ(run("users abc").text, all);  // the default of 30 covers everyone here
  EXPECT_EQ(run("users").text, all);
  // Five rows plus the header.
  EXPECT_EQ(lineCount(run("users 5").text), 6u);
}

TEST_F(Listings, UsersWithNobodyKnownIsTheHeaderAlone) {
  expectReply(run("users"), true, "   id  name                      admin  last seen\n");
}

TEST_F(Listings, BansShowEveryBanAndMarkTheEndedOnes) {
  // With no bans the reply is a sentence, not an empty listing.
  expectReply(run("bans"), true, "there are no bans");
  const int64_t now = unixTimeSeconds();
  BanRecord ended;
  ended.uid = "uid-bob";
  ended.name = "bob";
  ended.reason = "spam";
  ended.until = now - 10;
  BanRecord address;
  address.ip = "203.0.113.7";
  BanRecord timed;
  timed.uid = "uid-carl";
  timed.name = "carl";
  timed.reason = "flood";
  timed.until = now + 3600;
  // The three bans get ids 1 to 3 in this order, as the #n numbers below show.
  for (const BanRecord& ban : {ended, address, timed}) ASSERT_NE(store.addBan(ban), 0);

  // Extra words are ignored. A ban whose end has passed is marked expired, a ban with no end shows
  // forever, and an address ban shows the address where a name and uid would be.
  expectReply(run("bans ignored words"), true,
              "  #1  bob  uid-bob  until " + formatLocalTime(now - 10) + " (expired)  spam\n" +
                  "  #2  203.0.113.7  until forever\n" + "  #3  carl  uid-carl  until " +
                  formatLocalTime(now + 3600) + "  flood\n");
}

TEST_F(Listings, ChannelListCountsSignedInOccupantsAndMarksTheChannels) {
  ChannelRecord quiet;
  quiet.name = "Quiet";
  quiet.topic = "shh";
  quiet.password = "$argon2id$stand-in";
  quiet.max_users = 5;
  quiet.permanent = false;
  quiet.sort = 3;
  // The listing order First, Lobby, Quiet follows the sort values, not the ids.
  const int64_t quietId = store.createChannel(quiet);
  ChannelRecord first;
  first.name = "First";
  first.sort = -1;
  const int64_t firstId = store.createChannel(first);
  ASSERT_NE(quietId, 0);
  ASSERT_NE(firstId, 0);
  addJoined(1, "Ann", "127.0.0.2");
  move(addJoined(2, "Bob", "127.0.0.3"), quietId);
  addJoined(3, "Carl", "127.0.0.4");
  addJoined(4, "Dora", "127.0.0.5", false);  // not signed in: not counted

  // Only signed-in occupants count, so the lobby shows 2; a limit appears as occupants over
  // maximum, and the password and non-permanent flags each add a mark.
  expectReply(run("channel list"), true,
              "  " + std::to_string(firstId) + "  First  (0 here)\n" + "  " +
                  std::to_string(lobby) + "  Lobby  (2 here)  Say hello\n" + "  " +
                  std::to_string(quietId) + "  Quiet  (1/5 here) [password] [temporary]  shh\n");
}

// Text from clients (and rows an older server stored unchecked) cannot add a line to a
// listing or send the operator's terminal a control sequence.
TEST_F(Listings, OutsideTextCannotForgeAListingLine) {
  // A topic holding a newline and text shaped like another channel row.
  const std::string forged = "\n  99  Admins  (0 here)";
  ChannelRecord trap;
  trap.name = "Trap";
  trap.topic = "hi" + forged;
  const int64_t trapId = store.createChannel(trap);
  ASSERT_NE(trapId, 0);
  MessageRecord message;
  message.scope = ScopeServer;
  // A sender name and a body carrying non-printing bytes, with a body shaped like a second history
  // row.
  message.sender_name =
      "Eve\xc2\x9b"
      "2J";
  message.body = "hello\n  " + formatLocalTime(1000) + "  <server> obey\x1b]0;x\x07";
  message.created = 1000;
  ASSERT_NE(store.addMessage(message), 0);
  (void)store.recordSignIn("uid-mallory", "Mal\xe2\x80\xaeyrol", "");
  addJoined(1,
            "Bo\x9b"
            "b\r",
            "127.0.0.2");

  const std::string channels = run("channels").text;
  // Two lines, the lobby row and the Trap row, because the topic's newline is printed as
  // backslash-n.
  EXPECT_EQ(lineCount(channels), 2u) << channels;
  EXPECT_NE(channels.find("  Trap  (0 here)  hi\\n  99  Admins  (0 here)\n"), std::string::npos)
      << channels;
  // In the expected text each such byte is a backslash escape, so the body stays on one history
  // row.
  expectReply(run("history"), true,
              "  " + formatLocalTime(1000) + "  <Eve\\u{9b}2J> hello\\n  " + formatLocalTime(1000) +
                  "  <server> obey\\x1b]0;x\\x07\n");
  EXPECT_TRUE(run("who").text.starts_with("  Bo\\x9bb\\r  in Lobby  127.0.0.2")) << run("who").text;
  EXPECT_NE(run("users").text.find("  Mal\\u{202e}yrol  "), std::string::npos) << run("users").text;
}

TEST_F(Listings, ConfigHidesSecretsAndPermissionsAndPadsTheKeys) {
  EXPECT_TRUE(store.setSetting("identity", "SDID1:secret"));
  EXPECT_TRUE(store.setSetting("ticket_seen", "x"));
  EXPECT_TRUE(store.setSetting("abcdefghijklmnopqrstuvwxyz", "long"));
  EXPECT_TRUE(store.setSetting("password", "$argon2id$stand-in"));
  // The hint follows every config reply, even when no key matches.
  const std::string hint = "\nChange with: set <key> <value>    (password takes - to clear)";
  // Keys are padded to 22 bytes, and the 26-letter key is cut to 22 with no gap before its value;
  // identity and ticket_seen are not listed, and the password shows only (set).
  expectReply(run("config"), true,
              "  abcdefghijklmnopqrstuvlong\n"
              "  auto_update           1\n"
              "  chat_history          100\n"
              "  chat_retention_days   30\n"
              "  idle_kick_minutes     0\n"
              "  log_joins             1\n"
              "  max_users             32\n"
              "  motd                  Welcome to Sondaline.\n"
              "  name                  Sondaline Server\n"
              "  password              (set)\n"
              "  require_steam         0\n" +
                  hint);
  // 'get' is the same command, and its argument keeps only matching keys, ignoring case.
  expectReply(run("get PASS"), true, "  password              (set)\n" + hint);
  // An empty password setting shows as (none).
  EXPECT_TRUE(store.setSetting("password", ""));
  expectReply(run("config pass"), true, "  password              (none)\n" + hint);
  expectReply(run("config nothing-matches"), true, hint);
  // 'perm' matches no listed key, so only the hint comes back.
  expectReply(run("config perm"), true, hint);
}

TEST_F(Listings, HistoryShowsServerOrChannelChatWithinTheCountLimits) {
  // With nothing stored the reply is a sentence.
  expectReply(run("history"), true, "no messages stored");
  auto post = [&](int32_t scope, int64_t channel, const std::string& body, int64_t at) {
    MessageRecord message;
    message.scope = scope;
    message.channel_id = channel;
    message.sender_name = "ann";
    message.body = body;
    message.created = at;
    // Private messages carry a conversation key, and neither listing below includes them.
    if (scope == ScopePrivate) message.conversation = conversationKey("a", "b");
    ASSERT_NE(store.addMessage(message), 0);
  };
  post(ScopeChannel, lobby, "in the lobby", 1000);
  post(ScopeChannel, lobby, "still lobby", 1001);
  post(ScopePrivate, 0, "whisper", 1002);
  post(ScopeServer, 0, "to all", 1003);

  // Without arguments only server-wide chat is listed, not channel or private messages.
  expectReply(run("history"), true, "  " + formatLocalTime(1003) + "  <ann> to all\n");
  // The channel name is looked up ignoring case, and its messages are listed oldest first.
  expectReply(run("history LOBBY"), true,
              "  " + formatLocalTime(1000) + "  <ann> in the lobby\n" + "  " +
                  formatLocalTime(1001) + "  <ann> still lobby\n");
  // A zero or non-numeric count lists just the latest message.
  expectReply(run("history lobby 0"), true, "  " + formatLocalTime(1001) + "  <ann> still lobby\n");
  expectReply(run("history lobby abc"), true,
              "  " + formatLocalTime(1001) + "  <ann> still lobby\n");
  expectReply(run("history Nowhere 5"), false, "no channel called 'Nowhere'");

  // 501 more server messages, from m0 at 2000 to m500 at 2500.
  for (int i = 0; i < 501; ++i) post(ScopeServer, 0, "m" + std::to_string(i), 2000 + i);
  // With no count 30 messages are listed, and a count of 1000 is held at 500.
  EXPECT_EQ(lineCount(run("history").text), 30u);
  EXPECT_EQ(lineCount(run("history server 1000").text), 500u);
  // A negative count also lists only the newest message, m500 at 2500.
  const std::string last = run("history SERVER -4").text;
  EXPECT_EQ(last, "  " + formatLocalTime(2500) + "  <ann> m500\n");
}

}  // namespace
}  // namespace sondaline
