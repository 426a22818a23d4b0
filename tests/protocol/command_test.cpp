#include "protocol/command.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sondaline {
namespace {

using Group = Command::Group;

TEST(Command, WritesGroupsAfterTheNameWithEscapedValues) {
  Command command("channellist");
  command.setUint("cid", 1);
  command.set("name", "Lobby");
  command.addGroup();
  command.setUint("cid", 2);
  command.set("name", "Quiet room");
  EXPECT_EQ(command.toText(), "channellist cid=1 name=Lobby|cid=2 name=Quiet\\sroom");

  const Command parsed = Command::fromText(command.toText());
  EXPECT_EQ(parsed, command);
  EXPECT_EQ(parsed.getString("name", 1), "Quiet room");
}

TEST(Command, EscapesEveryTableByteAndPassesOthersThrough) {
  const std::string raw = "\a\b\t\n\v\f\r /\\|=x\xC3\xA9";
  EXPECT_EQ(escapeValue(raw), "\\a\\b\\t\\n\\v\\f\\r\\s\\/\\\\\\p=x\xC3\xA9");
  EXPECT_EQ(unescapeValue(escapeValue(raw)), raw);

  // Unknown escapes stay as written, as does a backslash at the very end.
  EXPECT_EQ(unescapeValue("a\\qb"), "a\\qb");
  EXPECT_EQ(unescapeValue("end\\"), "end\\");
}

TEST(Command, ValueWithBarSpaceSlashAndBackslashSurvivesRoundTrip) {
  Command command("sendmessage");
  command.set("msg", "a|b c/d\\e \\s");
  const Command parsed = Command::fromText(command.toText());
  EXPECT_EQ(parsed.getString("msg"), "a|b c/d\\e \\s");
  EXPECT_EQ(parsed.groups().size(), 1u);
}

struct ParseCase {
  const char* text;
  const char* name;
  std::vector<Group> groups;
};

class CommandParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandParse, GivesNameAndGroups) {
  const ParseCase& c = GetParam();
  const Command command = Command::fromText(c.text);
  EXPECT_EQ(command.name(), c.name);
  EXPECT_EQ(command.groups(), c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CommandParse,
    testing::Values(ParseCase{"", "", {{}}}, ParseCase{"   ", "", {{}}},
                    ParseCase{"  hello  a=1   b  ", "hello", {{{"a", "1"}, {"b", ""}}}},
                    // A leading pair means there is no command word.
                    ParseCase{"cid=5 x", "", {{{"cid", "5"}, {"x", ""}}}},
                    ParseCase{"cmd a=1|", "cmd", {{{"a", "1"}}}},
                    ParseCase{"cmd a=1||b=2", "cmd", {{{"a", "1"}}, {}, {{"b", "2"}}}},
                    ParseCase{"|a=1", "", {{}, {{"a", "1"}}}},
                    // An escaped space or bar never splits; keys keep their escapes.
                    ParseCase{"cmd k\\sx=v\\sw\\py", "cmd", {{{"k\\sx", "v w|y"}}}},
                    ParseCase{"cmd a=x\\ y", "cmd", {{{"a", "x\\ y"}}}},
                    ParseCase{"cmd a=\\q", "cmd", {{{"a", "\\q"}}}},
                    ParseCase{"cmd a=1=2", "cmd", {{{"a", "1=2"}}}},
                    ParseCase{"cmd a=", "cmd", {{{"a", ""}}}},
                    ParseCase{"cmd tail\\", "cmd", {{{"tail\\", ""}}}},
                    // The command word ends at the first space or bar, backslashes or not.
                    ParseCase{"na\\me x", "na\\me", {{{"x", ""}}}},
                    ParseCase{"cmd line\nbreak=a\r", "cmd", {{{"line\nbreak", "a\r"}}}}));

TEST(Command, FlagWordIsTrueAndWrittenBare) {
  const Command command = Command::fromText("join force cid=3");
  EXPECT_TRUE(command.has("force"));
  EXPECT_TRUE(command.getBool("force"));
  EXPECT_EQ(command.getString("force", 0, "default"), "");
  EXPECT_EQ(command.toText(), "join force cid=3");
}

TEST(Command, GettersConvertAndFallBackToDefaults) {
  const Command command =
      Command::fromText("x n=-42 u=7 big=99999999999999999999 word=abc z=0 one=1");
  EXPECT_EQ(command.getInt("n"), -42);
  EXPECT_EQ(command.getUint("u"), 7u);
  EXPECT_EQ(command.getInt("big"), INT64_MAX);
  EXPECT_EQ(command.getInt("word", 0, 9), 9);
  EXPECT_EQ(command.getInt("missing", 0, 5), 5);
  EXPECT_EQ(command.getUint("missing", 0, 6), 6u);
  EXPECT_EQ(command.getString("missing", 0, "d"), "d");

  EXPECT_FALSE(command.getBool("z", 0, true));
  EXPECT_TRUE(command.getBool("one"));
  EXPECT_TRUE(command.getBool("missing", 0, true));
  EXPECT_FALSE(command.getBool("missing", 0, false));
  // A value without digits falls back to the default.
  EXPECT_TRUE(command.getBool("word", 0, true));
  EXPECT_FALSE(command.getBool("word", 0, false));
}

TEST(Command, LaterGroupsInheritGroupZeroButNotTheOtherWay) {
  const Command command = Command::fromText("list shared=s own=0|own=1|own=2 extra=e");
  EXPECT_EQ(command.getString("shared", 2), "s");
  EXPECT_EQ(command.getString("own", 1), "1");
  EXPECT_EQ(command.getString("own", 2), "2");
  EXPECT_FALSE(command.has("extra", 0));
  EXPECT_FALSE(command.has("extra", 1));
  EXPECT_TRUE(command.has("extra", 2));
  // Beyond the last group only group 0 is left to search.
  EXPECT_EQ(command.getString("own", 9), "0");
  EXPECT_FALSE(command.has("extra", 9));
}

TEST(Command, SetReplacesInPlaceAndWritesIntoTheLastGroup) {
  Command command("c");
  command.set("a", "1");
  command.set("b", "2");
  command.set("a", "3");
  EXPECT_EQ(command.toText(), "c a=3 b=2");

  command.addGroup();
  command.set("a", "4");
  command.setInt("neg", -5);
  command.setUint("max", UINT64_MAX);
  EXPECT_EQ(command.toText(), "c a=3 b=2|a=4 neg=-5 max=18446744073709551615");
  EXPECT_EQ(command.getString("a", 0), "3");
  EXPECT_EQ(command.getString("a", 1), "4");
}

TEST(Command, ParseReplacesEverythingBefore) {
  Command command("old");
  command.set("stale", "1");
  command.addGroup();
  EXPECT_TRUE(command.parse("new fresh=2"));
  EXPECT_EQ(command.name(), "new");
  EXPECT_EQ(command.groups(), (std::vector<Group>{{{"fresh", "2"}}}));
}

// Texts of n arguments, or of n groups, cut the way the parser cuts them.
std::string repeated(std::string_view unit, size_t count, std::string_view prefix = "list ") {
  std::string text(prefix);
  text.reserve(prefix.size() + unit.size() * count);
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

TEST(Command, RefusesTextsWithTooManyArgumentsOrGroups) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
    size_t groups;  // when accepted
  };
  const std::vector<Case> cases = {
      {"arguments at the cap", repeated("a ", kMaxCommandTokens), true, 1},
      {"one argument more", repeated("a ", kMaxCommandTokens + 1), false, 0},
      // Repeated separators and the command word are no arguments.
      {"at the cap with blank runs", repeated("a    ", kMaxCommandTokens, "  word  "), true, 1},
      {"a leading pair counts", repeated(" a", kMaxCommandTokens, "k=v"), false, 0},
      // An escaped space or bar never splits, so this is one long argument.
      {"escaped separators", repeated("x\\s\\p", kMaxCommandTokens * 2), true, 1},
      {"groups at the cap", repeated("|a", kMaxCommandGroups - 1), true, kMaxCommandGroups},
      {"a trailing bar adds no group", repeated("a|", kMaxCommandGroups), true, kMaxCommandGroups},
      {"one group more", repeated("|", kMaxCommandGroups, "list a|"), false, 0},
      {"empty groups count", repeated("|", kMaxCommandGroups + 1), false, 0},
      {"1 MiB of one-letter tokens", repeated("a ", 1 << 19, ""), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command command("stale");
    command.set("old", "1");
    const bool accepted = command.parse(c.text);
    EXPECT_EQ(accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(command.groups().size(), c.groups);
    } else {
      // Nothing of the refused text nor of the previous command is left.
      EXPECT_EQ(command, Command());
      EXPECT_EQ(Command::fromText(c.text), Command());
    }
  }
}

// Texts whose plain spelling would not read back as the same command.
TEST(Command, TextFormReadsBackToTheSameCommand) {
  const std::vector<std::string> texts = {
      "a=",          // first pair with an empty value and no command word
      "=x =",        // empty keys
      "cmd =|=",     // an empty key alone in a group
      "cmd||",       // a trailing empty group
      "cmd a=1|||",  // two trailing empty groups, one of them kept
      "||",
      "cmd k\\= next",  // a key ending in the backslash that escaped its "="
  };
  for (const std::string& text : texts) {
    const Command once = Command::fromText(text);
    const Command twice = Command::fromText(once.toText());
    EXPECT_EQ(twice, once) << "text: " << text << " written as: " << once.toText();
  }

  Command built("list");
  built.set("a", "1");
  built.addGroup();
  EXPECT_EQ(Command::fromText(built.toText()), built);
}

}  // namespace
}  // namespace sondaline
