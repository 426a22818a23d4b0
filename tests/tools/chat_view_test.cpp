/*
 * Tests ChatView, which turns server commands made by commandOf into display lines and keeps a
 * model of users and channels, and displayText, which neutralises terminal control in remote text.
 * Most cases start from signedInView; the expected lines show its state: Ann (you, admin) with Bob
 * in #Lobby, and Carol away alone in #Quiet Room, which has a password. Each case applies commands
 * and compares the exact lines, so every message's wording is fixed here.
 */
#include "tools/chat_view.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tests/tools/test_commands.h"

namespace sondaline {
namespace {

using test::commandOf;
using test::signedInView;
using Lines = std::vector<std::string>;

// welcome and channellist print nothing on their own; the summary appears only once the user list
// arrives. "here with you" names only users in your own channel, so Carol in #Music is left out,
// while the totals count 3 users and 2 channels.
TEST(ChatView, SummarisesTheWelcomeOnceTheUserListArrives) {
  ChatView view;
  EXPECT_EQ(view.apply(commandOf("welcome", {{{"clid", "1"},
                                              {"name", "Ann"},
                                              {"server", "Test Server"},
                                              {"motd", "be nice"},
                                              {"admin", "1"},
                                              {"cid", "1"}}})),
            Lines{});
  EXPECT_EQ(view.apply(commandOf("channellist", {{{"cid", "1"}, {"name", "Lobby"}},
                                                 {{"cid", "2"}, {"name", "Music"}}})),
            Lines{});
  const Lines summary = view.apply(
      commandOf("userlist", {{{"clid", "1"}, {"name", "Ann"}, {"cid", "1"}, {"admin", "1"}},
                             {{"clid", "2"}, {"name", "Bob"}, {"cid", "1"}},
                             {{"clid", "3"}, {"name", "Carol"}, {"cid", "2"}}}));
  EXPECT_EQ(summary, (Lines{"connected to Test Server", "message of the day: be nice",
                            "you are Ann (admin) in #Lobby", "here with you: Bob",
                            "3 users online, 2 channels"}));
  // Later user lists only update the state.
  EXPECT_EQ(view.apply(commandOf("userlist", {{{"clid", "1"}, {"name", "Ann"}, {"cid", "1"}}})),
            Lines{});
}

// userleft with reason 0 shows its message in parentheses unless it is "left"; reasons 1, 2 and 3
// read as lost connection, kicked and banned; an unknown clid 77 is shown as "user 77". An update
// of Carol without away reads as her return, a change of talking prints nothing, and your own
// update is phrased with "you".
TEST(ChatView, ShowsEachNotificationAsOneLine) {
  const struct {
    Command command;
    Lines lines;
  } cases[] = {
      {commandOf("userjoined", {{{"clid", "9"}, {"name", "Dan"}, {"cid", "2"}}}),
       {"* Dan connected (#Quiet Room)"}},
      {commandOf("userleft", {{{"clid", "2"}, {"reason", "0"}, {"msg", "left"}}}), {"* Bob left"}},
      {commandOf("userleft", {{{"clid", "2"}, {"reason", "0"}, {"msg", "bye all"}}}),
       {"* Bob left (bye all)"}},
      {commandOf("userleft", {{{"clid", "2"}, {"reason", "1"}, {"msg", "connection lost"}}}),
       {"* Bob lost the connection"}},
      {commandOf("userleft", {{{"clid", "2"}, {"reason", "2"}, {"msg", "flooding"}}}),
       {"* Bob was kicked (flooding)"}},
      {commandOf("userleft", {{{"clid", "3"}, {"reason", "3"}, {"msg", "spam"}}}),
       {"* Carol was banned (spam)"}},
      {commandOf("userleft", {{{"clid", "77"}, {"reason", "1"}}}),
       {"* user 77 lost the connection"}},
      {commandOf("usermoved", {{{"clid", "2"}, {"cid", "2"}, {"from", "1"}}}),
       {"* Bob moved from #Lobby to #Quiet Room"}},
      {commandOf("usermoved", {{{"clid", "1"}, {"cid", "2"}, {"from", "1"}}}),
       {"* you moved to #Quiet Room"}},
      {commandOf("notice", {{{"msg", "Bob was kicked by Ann: kicked"}}}),
       {"*** Bob was kicked by Ann: kicked"}},
      {commandOf("userupdated", {{{"clid", "3"}, {"name", "Carol"}, {"cid", "2"}}}),
       {"* Carol is back"}},
      {commandOf("userupdated", {{{"clid", "2"}, {"name", "Bob"}, {"cid", "1"}, {"talking", "1"}}}),
       {}},
      {commandOf(
           "userupdated",
           {{{"clid", "1"}, {"name", "Ann"}, {"cid", "1"}, {"admin", "1"}, {"mic_muted", "1"}}}),
       {"* you muted your microphone"}},
      {commandOf("serverupdated", {{{"server", "Test Server"}, {"motd", "new rules"}}}),
       {"* message of the day: new rules"}},
      {commandOf("error", {{{"id", "11"}, {"msg", "send clientinit first"}}}),
       {"error: send clientinit first"}},
      {commandOf("channelcreated", {{{"cid", "5"}}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.toText());
    // A fresh view per case keeps one case's change of state from affecting the next.
    ChatView view = signedInView();
    EXPECT_EQ(view.apply(c.command), c.lines);
  }
}

// After you move to cid 2 and Bob leaves, #Lobby is empty and whoLines leaves it out; findUser
// matches "bob" regardless of case and finds nothing once Bob has gone.
TEST(ChatView, TracksMovesAndDeparturesForLaterLookups) {
  ChatView view = signedInView();
  (void)view.apply(commandOf("usermoved", {{{"clid", "1"}, {"cid", "2"}, {"from", "1"}}}));
  EXPECT_EQ(view.ownChannel(), 2u);
  (void)view.apply(commandOf("userleft", {{{"clid", "2"}, {"reason", "0"}}}));
  EXPECT_EQ(view.findUser("bob"), nullptr);
  EXPECT_EQ(view.whoLines(), (Lines{"#Quiet Room (2): Ann (you) (admin), Carol (away)"}));
}

// The expected time is characters 11 to 15 of formatLocalTime, the same local formatting the view
// is expected to use, so the test holds in any time zone. Scope 2 has no tag and scope 3 shows
// "[all]"; scope 1 shows "[private]" when the target is you and names the recipient when you sent
// it.
TEST(ChatView, ShowsChatWithTimeSenderAndScope) {
  const int64_t ts = 1700000000;
  const std::string time = "[" + formatLocalTime(ts).substr(11, 5) + "] ";
  const std::string stamp = std::to_string(ts);
  const struct {
    Command command;
    std::string line;
  } cases[] = {
      {commandOf("chat", {{{"scope", "2"}, {"from", "Bob"}, {"msg", "hi"}, {"ts", stamp}}}),
       time + "<Bob> hi"},
      {commandOf("chat", {{{"scope", "3"}, {"from", "Bob"}, {"msg", "all"}, {"ts", stamp}}}),
       time + "[all] <Bob> all"},
      {commandOf(
           "chat",
           {{{"scope", "1"}, {"from", "Bob"}, {"msg", "psst"}, {"ts", stamp}, {"target", "1"}}}),
       time + "[private] <Bob> psst"},
      {commandOf(
           "chat",
           {{{"scope", "1"}, {"from", "Ann"}, {"msg", "yo"}, {"ts", stamp}, {"target", "3"}}}),
       time + "[private to Carol] <Ann> yo"},
  };
  for (const auto& c : cases) {
    ChatView view = signedInView();
    EXPECT_EQ(view.apply(c.command), Lines{c.line});
  }
}

// The first group is the header with the count and channel; the rest print in the order sent, each
// with date and minute (the first 16 characters). A count of 0 prints nothing, and count 3 with
// one message gives the header plus one line, 2 in all.
TEST(ChatView, ShowsHistoryOldestFirstAndNothingForAnEmptyPage) {
  ChatView view = signedInView();
  const std::string day = formatLocalTime(1700000000).substr(0, 16);
  const Lines lines = view.apply(commandOf(
      "history", {{{"scope", "2"}, {"cid", "1"}, {"count", "2"}},
                  {{"id", "4"}, {"from", "Bob"}, {"msg", "first"}, {"ts", "1700000000"}},
                  {{"id", "5"}, {"from", "Ann"}, {"msg", "second"}, {"ts", "1700000000"}}}));
  EXPECT_EQ(lines, (Lines{"--- 2 earlier messages in #Lobby ---", "[" + day + "] <Bob> first",
                          "[" + day + "] <Ann> second"}));
  EXPECT_EQ(view.apply(commandOf("history", {{{"scope", "3"}, {"count", "0"}}})), Lines{});
  // A count larger than the groups sent shows what is there.
  EXPECT_EQ(view.apply(commandOf("history", {{{"scope", "3"}, {"count", "3"}},
                                             {{"from", "Bob"}, {"msg", "x"}, {"ts", "0"}}}))
                .size(),
            2u);
}

// Channels are matched by cid: cid 1 under a new name is a rename followed by its topic and lock
// changes, the new cid 4 is created, and the missing cid 2 is deleted, with deletions reported
// last. findChannel ignores case, and the old name no longer resolves.
TEST(ChatView, ReportsChannelListChangesAsDifferences) {
  ChatView view = signedInView();
  const Lines lines = view.apply(commandOf(
      "channellist", {{{"cid", "1"}, {"name", "Hall"}, {"topic", "new topic"}, {"locked", "1"}},
                      {{"cid", "4"}, {"name", "Music"}, {"max_users", "5"}}}));
  EXPECT_EQ(lines, (Lines{"* channel #Lobby was renamed to #Hall", "* topic of #Hall: new topic",
                          "* #Hall now needs a password", "* channel #Music was created",
                          "* channel #Quiet Room was deleted"}));
  EXPECT_NE(view.findChannel("music"), nullptr);
  EXPECT_EQ(view.findChannel("Lobby"), nullptr);
}

// A never-kicked view is checked too, so sessionEnded cannot simply be always true.
TEST(ChatView, KickOrBanEndsTheSession) {
  for (const char* name : {"kicked", "banned"}) {
    ChatView view = signedInView();
    const Lines lines = view.apply(commandOf(name, {{{"reason", "bye"}}}));
    EXPECT_EQ(lines, Lines{std::string("*** you were ") + name + " from the server: bye"});
    EXPECT_TRUE(view.sessionEnded());
  }
  EXPECT_FALSE(signedInView().sessionEnded());
}

// Each control character, whether ESC, newline, tab, carriage return, DEL or the two-byte C1
// control U+009B, becomes one space, so "two\nlines\ttab\r" turns into "two lines tab ", while é
// and the no-break space U+00A0 pass unchanged. Names are cleaned as well, as the joining user's
// name shows.
TEST(ChatView, RemoteTextCannotControlTheTerminal) {
  EXPECT_EQ(displayText("a\x1b[2Jb"), "a [2Jb");
  EXPECT_EQ(displayText("two\nlines\ttab\r"), "two lines tab ");
  EXPECT_EQ(displayText("c1\xc2\x9b"
                        "31m"),
            "c1 31m");
  EXPECT_EQ(displayText("caf\xc3\xa9 \xc2\xa0ok\x7f"), "caf\xc3\xa9 \xc2\xa0ok ");

  ChatView view = signedInView();
  const Lines lines = view.apply(
      commandOf("userjoined", {{{"clid", "8"}, {"name", "Eve\x1b]0;x\x07"}, {"cid", "1"}}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(lines[0].find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace sondaline
