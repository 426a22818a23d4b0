/*
 * Tests parseInputLine, which turns one typed line into an InputAction against a ChatView: a
 * request to send, an error with its message, lines answered locally, a status toggle, quit, or
 * nothing. Requests are compared through toText, so parameter names and values must match exactly.
 * The signed-in view supplies the ids that names resolve to: Bob is clid 2, Carol clid 3, #Lobby
 * cid 1 and #Quiet Room cid 2.
 */
#include "tools/cli_commands.h"

#include <gtest/gtest.h>

#include "tests/tools/test_commands.h"

namespace sondaline {
namespace {

using test::commandOf;
using test::signedInView;

// Plain text goes to the channel as scope 2 after trimming, and a leading "//" sends one literal
// slash. Command and user names match regardless of case, and double quotes group a multi-word
// channel name, with the rest of the line as password or topic. /history defaults to 20 for your
// own channel, and /ban reads its second word as seconds only when it is a number.
TEST(InputLine, BuildsTheRequestForEachLine) {
  const ChatView view = signedInView();
  const struct {
    const char* line;
    Command request;
  } cases[] = {
      {"hello there", commandOf("chat", {{{"scope", "2"}, {"msg", "hello there"}}})},
      {"  padded  \r\n", commandOf("chat", {{{"scope", "2"}, {"msg", "padded"}}})},
      {"//not a command", commandOf("chat", {{{"scope", "2"}, {"msg", "/not a command"}}})},
      {"/all  to everyone", commandOf("chat", {{{"scope", "3"}, {"msg", "to everyone"}}})},
      {"/msg bob psst, quiet",
       commandOf("chat", {{{"scope", "1"}, {"msg", "psst, quiet"}, {"target", "2"}}})},
      {"/MSG Carol hi", commandOf("chat", {{{"scope", "1"}, {"msg", "hi"}, {"target", "3"}}})},
      {"/join lobby", commandOf("joinchannel", {{{"cid", "1"}}})},
      {"/join \"quiet room\" secret",
       commandOf("joinchannel", {{{"cid", "2"}, {"password", "secret"}}})},
      {"/create Music", commandOf("createchannel", {{{"name", "Music"}}})},
      {"/create \"Big Band\" loud and proud",
       commandOf("createchannel", {{{"name", "Big Band"}, {"topic", "loud and proud"}}})},
      {"/rename Lobby Hall", commandOf("renamechannel", {{{"cid", "1"}, {"name", "Hall"}}})},
      {"/topic lobby new topic",
       commandOf("renamechannel", {{{"cid", "1"}, {"topic", "new topic"}}})},
      {"/topic lobby", commandOf("renamechannel", {{{"cid", "1"}, {"topic", ""}}})},
      {"/delete \"Quiet Room\"", commandOf("deletechannel", {{{"cid", "2"}}})},
      {"/history", commandOf("history", {{{"scope", "2"}, {"cid", "1"}, {"limit", "20"}}})},
      {"/history 500", commandOf("history", {{{"scope", "2"}, {"cid", "1"}, {"limit", "500"}}})},
      {"/kick Bob", commandOf("kick", {{{"clid", "2"}}})},
      {"/kick Bob go away", commandOf("kick", {{{"clid", "2"}, {"reason", "go away"}}})},
      {"/ban bob 3600 spam",
       commandOf("ban", {{{"clid", "2"}, {"seconds", "3600"}, {"reason", "spam"}}})},
      {"/ban bob spam again", commandOf("ban", {{{"clid", "2"}, {"reason", "spam again"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const InputAction action = parseInputLine(c.line, view);
    EXPECT_EQ(action.kind, InputKind::Request);
    // toText compares the whole request, so an extra or missing parameter fails even when the kind
    // is right.
    EXPECT_EQ(action.request.toText(), c.request.toText());
  }
}

// Each refusal is exactly one line; /history accepts N only from 1 to 500, and /rename takes a
// one-word new name, so two unquoted words are refused.
TEST(InputLine, RefusesLinesItCannotSendWithAReason) {
  const ChatView view = signedInView();
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"/msg Nobody hi", "nobody called Nobody is online"},
      {"/msg Bob", "usage: /msg USER TEXT"},
      {"/all   ", "usage: /all TEXT"},
      {"/join Nowhere", "there is no channel called Nowhere"},
      {"/join \"Quiet Room", "a double quote is not closed"},
      {"/join", "usage: /join CHANNEL [PASSWORD]"},
      {"/rename Lobby", "usage: /rename CHANNEL NEWNAME"},
      {"/rename Lobby Two Words", "usage: /rename CHANNEL NEWNAME"},
      {"/delete", "usage: /delete CHANNEL"},
      {"/history 0", "usage: /history [N], N from 1 to 500"},
      {"/history 501", "usage: /history [N], N from 1 to 500"},
      {"/history ten", "usage: /history [N], N from 1 to 500"},
      {"/kick", "usage: /kick USER [REASON]"},
      {"/ban Nobody", "nobody called Nobody is online"},
      {"/frobnicate now", "unknown command /frobnicate (try /help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const InputAction action = parseInputLine(c.line, view);
    EXPECT_EQ(action.kind, InputKind::Error);
    EXPECT_EQ(action.lines, std::vector<std::string>{c.error});
  }
}

// /who and /channels build lines from the view alone and send nothing; a line of spaces does
// nothing at all.
TEST(InputLine, LocalLinesAnswerFromTheViewAndBlankLinesDoNothing) {
  const ChatView view = signedInView();
  const InputAction who = parseInputLine("/who", view);
  EXPECT_EQ(who.kind, InputKind::Local);
  EXPECT_EQ(who.lines, (std::vector<std::string>{"#Lobby (2): Ann (you) (admin), Bob",
                                                 "#Quiet Room (1): Carol (away)"}));
  const InputAction channels = parseInputLine("/channels", view);
  EXPECT_EQ(channels.lines, (std::vector<std::string>{"#Lobby  2 users, you are here  - hi",
                                                      "#Quiet Room  1 user, password"}));
  EXPECT_EQ(parseInputLine("/help", view).kind, InputKind::Local);
  EXPECT_EQ(parseInputLine("   ", view).kind, InputKind::Nothing);
}

// /away and /mute send the opposite of the current flag: away 1 while not away, then 0 once an
// update marks Ann away and muted; a view that is not signed in has no own state, so /away is an
// error.
TEST(InputLine, AwayAndMuteToggleTheOwnState) {
  ChatView view = signedInView();
  InputAction away = parseInputLine("/away", view);
  EXPECT_EQ(away.kind, InputKind::SetStatus);
  EXPECT_EQ(away.request.toText(), commandOf("setstatus", {{{"away", "1"}}}).toText());
  (void)view.apply(commandOf(
      "userupdated",
      {{{"clid", "1"}, {"name", "Ann"}, {"cid", "1"}, {"away", "1"}, {"mic_muted", "1"}}}));
  EXPECT_EQ(parseInputLine("/away", view).request.toText(),
            commandOf("setstatus", {{{"away", "0"}}}).toText());
  EXPECT_EQ(parseInputLine("/mute", view).request.toText(),
            commandOf("setstatus", {{{"mic_muted", "0"}}}).toText());

  EXPECT_EQ(parseInputLine("/away", ChatView()).kind, InputKind::Error);
}

TEST(InputLine, QuitCarriesItsMessage) {
  const ChatView view = signedInView();
  const InputAction plain = parseInputLine("/quit", view);
  EXPECT_EQ(plain.kind, InputKind::Quit);
  // A bare /quit still sends a message, "left"; any text after the command replaces it.
  EXPECT_EQ(plain.request.getString("msg"), "left");
  EXPECT_EQ(parseInputLine("/quit see you", view).request.getString("msg"), "see you");
}

}  // namespace
}  // namespace sondaline
