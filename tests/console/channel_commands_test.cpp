/*
 * Runs the console's channel subcommands through a ConsoleTest and checks both each reply and what
 * the Store holds afterwards. Tests that need clients to see a change start the server and sign
 * ChatClients in; the rest run the console against the unstarted server. channelNamed reads a
 * channel back under the lock and fails the test when the name is not stored.
 */
#include "console/channel_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/password.h"
#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

using test::ConsoleTest;
using test::expectReply;

// The reply to a bare 'channel', and to an unknown subcommand once a channel name is given.
const std::string kUsage = "usage: channel list|add|remove|rename|topic|password|limit";

class ChannelCommands : public ConsoleTest {
 protected:
  // Falls back to an empty ChannelRecord after recording the failure, so the caller's field checks
  // fail instead of reading an empty Lookup.
  ChannelRecord channelNamed(const std::string& name) {
    const auto held = lock();
    const Lookup<ChannelRecord> channel = store.findChannelByName(name);
    EXPECT_TRUE(channel) << name;
    return channel.row().value_or(ChannelRecord{});
  }
};

TEST_F(ChannelCommands, AddCleansTheNameAndRefusesDuplicates) {
  // Quotes and the tab are dropped from the name, while the topic words are rejoined with single
  // spaces, so the double blank before 'work' goes.
  expectReply(run("channel add \"Games\tRoom\" after  work talk"), true,
              "created channel 'GamesRoom'");
  const ChannelRecord games = channelNamed("GamesRoom");
  EXPECT_EQ(games.topic, "after work talk");
  // A channel made from the console gets these defaults: permanent, sort 0, no user limit and no
  // password.
  EXPECT_TRUE(games.permanent);
  EXPECT_EQ(games.sort, 0);
  EXPECT_EQ(games.max_users, 0);
  EXPECT_EQ(games.password, "");

  // 40 bytes, the 32-byte cut inside the last character: it goes whole.
  const std::string longName = std::string(31, 'x') + "\xC3\xA9" + std::string(7, 'y');
  // 'new' is another word for add. The x's fill bytes 0 to 30 and the character takes bytes 31 and
  // 32, so a cut at 32 would split it; the stored name keeps only the 31 x's.
  expectReply(run("channel new " + longName), true,
              "created channel '" + std::string(31, 'x') + "'");

  // The duplicate check ignores case: 'lobby' collides with the fixture's 'Lobby'.
  expectReply(run("channel add lobby"), false, "there is already a channel called 'lobby'");
  expectReply(run("channel add"), false, "usage: channel add <name> [topic]");
  // A name made only of control characters is empty once cleaned and is refused.
  expectReply(run("channel add \"\x01\t\""), false, "a channel needs a name");
  // Lobby, GamesRoom and the cut name; the refused lines stored nothing.
  EXPECT_EQ((*store.listChannels()).size(), 3u);
}

TEST_F(ChannelCommands, NameIsNeededBeforeTheSubCommandIsExamined) {
  // Without a name the reply repeats the unknown word lowercased; with a name the general usage
  // comes back, so the name is checked before the subcommand.
  const struct {
    const char* line;
    std::string text;
  } cases[] = {
      {"channel", kUsage},
      {"channel FOO", "usage: channel foo <name> ..."},
      {"channel foo Lobby", kUsage},
      {"channel remove Nowhere", "no channel called 'Nowhere'"},
      {"channel rename Lobby", "usage: channel rename <old> <new>"},
      {"channel password Lobby", "usage: channel password <name> <password|->"},
      {"channel limit Lobby", "usage: channel limit <name> <n>   (0 for no limit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expectReply(run(c.line), false, c.text);
  }
}

TEST_F(ChannelCommands, TheLastChannelStays) {
  // The fixture's store holds only the lobby, so removing it is refused and nothing is deleted.
  expectReply(run("channel remove lobby"), false, "the last channel cannot be removed");
  EXPECT_EQ((*store.listChannels()).size(), 1u);
}

TEST_F(ChannelCommands, RemoveMovesOccupantsToTheFirstRemainingChannelAndDropsItsChat) {
  startServer();
  // The second argument orders channels, so Early with 1 comes before Late with 5 despite its
  // higher id, and the occupants land in Early.
  const int64_t late = addChannel("Late", 5);  // lower id, later in channel order
  const int64_t early = addChannel("Early", 1);
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  {
    const auto held = lock();
    // One channel message in the lobby and one in Early, to show that removal drops only the
    // removed channel's chat.
    for (const int64_t channel : {lobby, early}) {
      MessageRecord message;
      message.scope = ScopeChannel;
      message.channel_id = channel;
      message.body = "hi";
      ASSERT_NE(store.addMessage(message), 0);
    }
  }

  // 'rm' and an upper-case name both reach remove; the reply quotes the stored spelling.
  expectReply(run("channel rm LOBBY"), true, "removed channel 'Lobby'");
  for (ChatClient* client : {ann.get(), bob.get()}) {
    // Each client gets a fresh channel list with the two channels left, and one usermoved per
    // occupant, both naming Early.
    const std::optional<Command> list = client->waitFor("channellist");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->groups().size(), 2u);
    std::vector<uint64_t> movedTo;
    for (const Command& moved : queued(*client, "usermoved"))
      movedTo.push_back(moved.getUint("cid"));
    EXPECT_EQ(movedTo,
              (std::vector<uint64_t>{static_cast<uint64_t>(early), static_cast<uint64_t>(early)}));
  }
  // The server's own client records and the store must agree with what the clients were told.
  const auto held = lock();
  EXPECT_EQ(server->clients().findClient(ann->clid())->cid(), early);
  EXPECT_EQ(server->clients().findClient(bob->clid())->cid(), early);
  EXPECT_FALSE(store.findChannelById(lobby));
  EXPECT_TRUE((*store.channelHistory(lobby, 10, 0)).empty());
  EXPECT_EQ((*store.channelHistory(early, 10, 0)).size(), 1u);
  EXPECT_TRUE(store.findChannelById(late));
}

TEST_F(ChannelCommands, RenameRefusesAnyTakenNameIgnoringCase) {
  (void)addChannel("Hall");
  // The channel's own name in another case counts as taken, as does another channel's name in any
  // case.
  expectReply(run("channel rename lobby Lobby"), false, "that name is taken");
  expectReply(run("channel rename lobby HALL"), false, "that name is taken");
  expectReply(run("channel rename lobby \"\n\""), false, "a channel needs a name");
  // The tab is stripped as in add, and the result is found again by a lower-case lookup that
  // returns the lobby's id.
  expectReply(run("channel rename lobby \"Main\tRoom\""), true, "renamed 'Lobby' to 'MainRoom'");
  EXPECT_EQ(channelNamed("mainroom").id, lobby);
}

TEST_F(ChannelCommands, TopicAndLimitAreStoredAndSentToEveryone) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);
  // The blanks inside the topic collapse to one space, and the change reaches connected clients in
  // a channellist.
  expectReply(run("channel topic lobby no   talking"), true, "topic updated");
  EXPECT_EQ(channelNamed("Lobby").topic, "no talking");
  const std::optional<Command> list = ann->waitFor("channellist");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->getString("topic"), "no talking");
  // Giving no topic clears it.
  expectReply(run("channel topic Lobby"), true, "topic updated");
  EXPECT_EQ(channelNamed("Lobby").topic, "");

  const struct {
    const char* value;
    int64_t stored;
    const char* text;
  } limits[] = {
      {"5", 5, "limit set to 5"},  {"5000", 1000, "limit set to 1000"}, {"-3", 0, "limit removed"},
      {"abc", 0, "limit removed"}, {"12users", 12, "limit set to 12"},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.value);
    expectReply(run(std::string("channel limit lobby ") + c.value), true, c.text);
    EXPECT_EQ(channelNamed("Lobby").max_users, c.stored);
  }
}

TEST_F(ChannelCommands, PasswordIsStoredOnlyAsItsHash) {
  // 'pw' is an alias, and only the first word after the name is used, so the password is 'two' and
  // 'two words' fails to verify.
  expectReply(run("channel pw Lobby two words"), true, "password set");
  const std::string hash = channelNamed("Lobby").password;
  EXPECT_NE(hash, "");
  EXPECT_EQ(hash.find("two"), std::string::npos);
  EXPECT_TRUE(verifyPassword(hash, "two"));
  EXPECT_FALSE(verifyPassword(hash, "two words"));
  // The listing marks a protected channel without showing the hash.
  EXPECT_EQ(run("channels").text,
            "  " + std::to_string(lobby) + "  Lobby  (0 here) [password]  Say hello\n");
  // '-' clears the password back to an empty string.
  expectReply(run("channel password lobby -"), true, "password cleared");
  EXPECT_EQ(channelNamed("Lobby").password, "");
}

}  // namespace
}  // namespace sondaline
