/*
 * Tests the text helpers: blank trimming, ASCII-only case functions and prefix checks, splitting
 * with or without empty parts, UTF-8-aware truncation, the saturating number parsers and
 * formatText.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace sondaline {
namespace {

TEST(Text, TrimBlanksRemovesOnlyTheFourBlankBytes) {
  EXPECT_EQ(trimBlanks("\t stop\r\n"), "stop");
  // Only space, tab, CR and LF count as blanks, so a vertical tab stays.
  EXPECT_EQ(trimBlanks("\vstop "), "\vstop");
  EXPECT_EQ(trimBlanks("a  b"), "a  b");
  EXPECT_EQ(trimBlanks(" \t\r\n"), "");
}

TEST(Text, CaseHelpersTouchOnlyAsciiLetters) {
  // Bytes above 0x7F pass through unchanged, so the multi-byte sequence keeps its exact bytes.
  EXPECT_EQ(toLowerAscii("StOP \xC3\x84"), "stop \xC3\x84");
  EXPECT_TRUE(equalsIgnoreCase("Lobby", "lOBBY"));
  EXPECT_FALSE(equalsIgnoreCase("Lobby", "Lobby "));
  EXPECT_TRUE(startsWith("perm.speak", "perm."));
  EXPECT_TRUE(startsWith("x", ""));
  EXPECT_FALSE(startsWith("pe", "perm"));
}

TEST(Text, SplitTextKeepsOrDropsEmptyParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitText(":a::b:", ':', true), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(splitText(":a::b:", ':', false), (V{"a", "b"}));
  EXPECT_EQ(splitText("", ':', true), (V{""}));
  EXPECT_EQ(splitText("", ':', false), V{});
}

TEST(Text, TruncateUtf8NeverCutsInsideACharacter) {
  const std::string text = "ab\xC3\xA9z";  // byte 3 continues the two-byte character
  EXPECT_EQ(truncateUtf8(text, 3), "ab");
  EXPECT_EQ(truncateUtf8(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(truncateUtf8(text, 5), text);
  EXPECT_EQ(truncateUtf8(text, 0), "");
  // A limit that would split the three-byte sequence drops the whole character, which here leaves
  // nothing.
  EXPECT_EQ(truncateUtf8("\xE2\x82\xAC", 2), "");
}

TEST(Text, NumberParsersFallBackAndSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t expected;
  };
  // Leading spaces and a sign are accepted, and parsing stops at the first non-digit. Text without
  // digits gives the fallback 5, and out-of-range values clamp to the int64 limits.
  for (const Case& c : {Case{"", 5}, Case{"x", 5}, Case{" ", 5}, Case{" 42", 42}, Case{"-7", -7},
                        Case{"+8", 8}, Case{"12abc", 12}, Case{"99999999999999999999", kMax},
                        Case{"-99999999999999999999", kMin}}) {
    EXPECT_EQ(parseInt64(c.text, 5), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(parseUint64("9987", 1), 9987u);
  // "-1" yields the largest uint64 rather than the fallback, the same value an overflowing input
  // saturates to.
  EXPECT_EQ(parseUint64("-1", 1), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parseUint64("99999999999999999999999", 1), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parseUint64("port", 9987), 9987u);
  struct DoubleCase {
    const char* text;
    double expected;
  };
  // Hexadecimal forms are not read as hex: "0x10" and "-0X1p3" stop after the leading zero and
  // give 0.0, not the fallback.
  for (const DoubleCase& c : {DoubleCase{"2.5x", 2.5}, DoubleCase{"x", 1.0}, DoubleCase{"", 1.0},
                              DoubleCase{" -1e3", -1000.0}, DoubleCase{"0x10", 0.0},
                              DoubleCase{" -0X1p3", 0.0}, DoubleCase{"0", 0.0}}) {
    EXPECT_DOUBLE_EQ(parseDouble(c.text, 1.0), c.expected) << '"' << c.text << '"';
  }
}

TEST(Text, FormatTextHandlesLongOutput) {
  EXPECT_EQ(formatText("%s-%d", "a", 7), "a-7");
  const std::string longText(5000, 'q');
  // Checks that a long result comes back whole rather than truncated.
  EXPECT_EQ(formatText("%s", longText.c_str()), longText);
}

}  // namespace
}  // namespace sondaline
