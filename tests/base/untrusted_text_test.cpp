#include "base/untrusted_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

struct Case {
  std::string input;
  std::string removed;  // removeHiddenCharacters
  std::string escaped;  // escapeForDisplay, line feeds escaped
};

// Each hidden kind once, next to text that must survive untouched.
const Case kCases[] = {
    {"Bob", "Bob", "Bob"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa7 back\\slash",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa7 back\\slash",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa7 back\\slash"},
    {"a\nb\rc\td\x1b[2Je\x7f", "abcd[2Je", "a\\nb\\rc\\td\\x1b[2Je\\x7f"},
    {"x\xc2\x9b"
     "31my\xc2\x9dz",
     "x31myz", "x\\u{9b}31my\\u{9d}z"},  // C1 CSI and OSC
    {"x\x9b"
     "31m",
     "x31m", "x\\x9b31m"},                       // a lone C1 byte
    {"B\xe2\x80\x8bob", "Bob", "B\\u{200b}ob"},  // zero-width space
    {"\xe2\x80\xae"
     "boB",
     "boB", "\\u{202e}boB"},  // right-to-left override
    {"\xe2\x81\xa7"
     "Bob\xe2\x81\xa9",
     "Bob", "\\u{2067}Bob\\u{2069}"},  // isolate
    {"Bob\xef\xbb\xbf\xe2\x80\x8d", "Bob", "Bob\\u{feff}\\u{200d}"},
    {"a\xe2\x80\xa8"
     "b",
     "ab", "a\\u{2028}b"},                                         // line separator
    {"\xc0\xaf\xed\xa0\x80!", "!", "\\xc0\\xaf\\xed\\xa0\\x80!"},  // overlong, surrogate
    {"cut \xe2\x82", "cut ", "cut \\xe2\\x82"},                    // truncated sequence
    {"\xd0\x92ob", "\xd0\x92ob", "\xd0\x92ob"},  // Cyrillic look-alike: out of scope, kept
};

TEST(UntrustedText, RemovesAndEscapesEveryHiddenKindAndNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(removeHiddenCharacters(c.input), c.removed);
    EXPECT_EQ(escapeForDisplay(c.input), c.escaped);
    EXPECT_EQ(escapeForDisplay(c.escaped), c.escaped) << "an escaped text is left alone";
  }
}

TEST(UntrustedText, IndentedLineBreaksNeverStartALineAtTheFirstColumn) {
  EXPECT_EQ(escapeForDisplay("x\n2024-01-01 [INFO ] forged\n  kept\n", LineBreaks::Indent),
            "x\n  2024-01-01 [INFO ] forged\n  kept\n");
  EXPECT_EQ(escapeForDisplay("a\r\n\x1b]0;t\x07", LineBreaks::Indent), "a\\r\n  \\x1b]0;t\\x07");
}

// A name reaches the log as one entry whatever it holds.
TEST(UntrustedText, TheLogEscapesWhatAMessageCarries) {
  test::TempDir dir;
  const std::string path = dir.path() + "escaped.log";
  Log::open(path, LogLevel::Info, false);
  Log::writef(LogLevel::Info, "server", "%s joined", "Eve\xc2\x9b\n2024-01-01 00:00:00 [INFO ] x");
  Log::close();
  const std::string text = test::readFileText(path);
  EXPECT_NE(text.find("] Eve\\u{9b}\n  2024-01-01 00:00:00 [INFO ] x joined\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace sondaline
