/*
 * Pins the console's text helpers: word splitting and joining, switch words, duration and time
 * formatting and byte padding. It also checks the two lookups that turn a typed name into a
 * connected client or a stored user. ConsoleLookup inserts client records straight into the
 * server's client table, each also recorded as a signed-in user, so the lookups can be tried
 * without connections.
 */
#include "console/console_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

TEST(SplitWords, QuotesGroupBlanksAndAreDropped) {
  const struct {
    std::string line;
    Words words;
  } cases[] = {
      {"kick \"Big Bob\" spamming", {"kick", "Big Bob", "spamming"}},
      {"a  \t b", {"a", "b"}},
      {"ab\"c d\"e", {"abc de"}},
      {"\"\"", {}},
      {"say \"\" x", {"say", "x"}},
      {"set motd \"unclosed  to the end", {"set", "motd", "unclosed  to the end"}},
      {"\"tab\tinside\"", {"tab\tinside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitWords(c.line), c.words);
  }
}

TEST(JoinWords, JoinsFromTheStartWithSingleSpaces) {
  const Words words = {"ban", "bob", "flooding", "the", "chat"};
  // The index counts words from the start; one at or past the end gives an empty string.
  EXPECT_EQ(joinWords(words, 2), "flooding the chat");
  EXPECT_EQ(joinWords(words, 4), "chat");
  EXPECT_EQ(joinWords(words, 5), "");
  EXPECT_EQ(joinWords(words, 9), "");
}

TEST(ParseSwitch, KnowsTheOnAndOffWordsInAnyCase) {
  for (const char* word : {"on", "YES", "1", "True", "allow"})
    EXPECT_EQ(parseSwitch(word), true) << word;
  for (const char* word : {"off", "No", "0", "FALSE", "deny"})
    EXPECT_EQ(parseSwitch(word), false) << word;
  for (const char* word : {"maybe", "", "2", "onn"})
    EXPECT_EQ(parseSwitch(word), std::nullopt) << word;
}

TEST(FormatDuration, TruncatesToTheLargestWholeUnit) {
  // Each value is cut down, never rounded: 90 seconds is 1m, and 7199 is 1h because 7199/3600 is 1
  // with 3599 left over.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},    {59, "59s"},  {60, "1m"},     {90, "1m"},    {3599, "59m"},
      {3600, "1h"}, {7199, "1h"}, {86399, "23h"}, {86400, "1d"}, {172800, "2d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatDuration(seconds), text) << seconds;
}

TEST(FormatWhen, ZeroIsNever) {
  EXPECT_EQ(formatWhen(0), "never");
  // Any non-zero time uses the local time format.
  EXPECT_EQ(formatWhen(1700000000), formatLocalTime(1700000000));
}

TEST(PadOrCut, PadsShortAndCutsLongByBytes) {
  EXPECT_EQ(padOrCut("ab", 4), "ab  ");
  EXPECT_EQ(padOrCut("abcdef", 4), "abcd");
  // The cut counts bytes, so three bytes keep one whole two-byte character and the first byte of
  // the next.
  EXPECT_EQ(padOrCut("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3");  // a plain byte cut
}

class ConsoleLookup : public test::ConsoleTest {
 protected:
  // A signed-in client record without a connection, stored as a user too.
  Client& addJoined(uint16_t clid, const std::string& name, bool signedIn = true) {
    const auto held = lock();
    // Each record also gets a stored user, so findUser can return a UserRecord for it.
    const UserRecord user = store.recordSignIn("uid-" + name, name, "127.0.0.1");
    Client& client = server->clients().insertClientForTest(clid, testEndpoint(clid));
    client.name = name;
    client.uid = user.uid;
    client.userId = user.id;
    client.joined = signedIn;
    if (signedIn) {
      // Only signed-in records are placed in the lobby; a record left with joined false stays out
      // of every channel.
      EXPECT_TRUE(server->clients().moveToChannel(client, lobby));
    }
    return client;
  }
  static Endpoint testEndpoint(uint16_t port) {
    return resolveEndpoint("127.0.0.9", port).value_or(Endpoint{});
  }
};

TEST_F(ConsoleLookup, FindOnlineClientPrefersAnExactNameAndRefusesAmbiguousPrefixes) {
  addJoined(1, "Bob");
  addJoined(2, "bobby");
  addJoined(3, "bobo");
  addJoined(4, "Carla", false);  // connected but not signed in: never a match
  const auto held = lock();

  // 'BOB' equals Bob when case is ignored, so the exact name wins although bobby and bobo share
  // the prefix; 'bo' matches all three and gives nothing.
  const Client* found = findOnlineClient(*server, "BOB");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "Bob");
  EXPECT_EQ(findOnlineClient(*server, "bo"), nullptr);
  found = findOnlineClient(*server, "BOBB");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "bobby");
  EXPECT_EQ(findOnlineClient(*server, "carla"), nullptr);
  EXPECT_EQ(findOnlineClient(*server, "zed"), nullptr);
}

TEST_F(ConsoleLookup, FindUserTriesIdThenOnlineNameThenStoredNameThenUid) {
  const auto held = lock();
  // Ids come first: user 2 is found by "2" even though a user is named "2".
  const UserRecord first = store.recordSignIn("uid-a", "Annabel", "");
  const UserRecord second = store.recordSignIn("uid-b", "Bert", "");
  const UserRecord named2 = store.recordSignIn("uid-c", std::to_string(second.id), "");
  ASSERT_EQ(second.id, 2);
  Lookup<UserRecord> user = findUser(*server, "2");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, "uid-b");
  // An all-digit text that is no id falls through to the names.
  user = findUser(*server, "3");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, named2.uid);

  // A connected client found by prefix wins over a stored user of exactly that name.
  (void)store.recordSignIn("uid-d", "Anna", "");
  addJoined(7, "Annabella");
  // 'anna' is an exact stored name but also a prefix of the online Annabella, and the online
  // client is the one returned.
  user = findUser(*server, "anna");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "Annabella");

  user = findUser(*server, "bert");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, second.id);
  // A uid is the last thing tried.
  user = findUser(*server, "uid-a");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, first.id);
  EXPECT_FALSE(findUser(*server, "nobody"));
  // An empty text finds no one.
  EXPECT_FALSE(findUser(*server, ""));
}

}  // namespace
}  // namespace sondaline
