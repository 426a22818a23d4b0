#include "base/command_line.h"

#include <gtest/gtest.h>

namespace sondaline {
namespace {

// The quoting must survive the C runtime's parser on the other side: backslashes are
// literal except before a double quote, where each pair gives one backslash.
TEST(CommandLine, QuotesEachArgumentSoItParsesBackUnchanged) {
  const struct {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"--port", R"("--port")"},
      {"two words", R"("two words")"},
      {R"(C:\data\)", R"("C:\data\\")"},                 // the closing quote stays a quote
      {R"(C:\a\b)", R"("C:\a\b")"},                      // inner backslashes stay single
      {R"(say "hi")", R"("say \"hi\"")"},                // embedded quotes escaped
      {R"(a\"b)", R"("a\\\"b")"},                        // backslash before a quote doubled
      {"d\xC3\xA4t\xC3\xA4", "\"d\xC3\xA4t\xC3\xA4\""},  // UTF-8 untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteCommandLineArgument(c.argument), c.quoted) << c.argument;
  }
}

TEST(CommandLine, JoinsTheProgramAndItsArgumentsWithOneBlank) {
  EXPECT_EQ(buildCommandLine(R"(C:\x\sondalined.exe)", {"--no-update", "--data-dir", R"(D:\s\)"}),
            R"("C:\x\sondalined.exe" "--no-update" "--data-dir" "D:\s\\")");
  EXPECT_EQ(buildCommandLine("p", {}), R"("p")");
}

}  // namespace
}  // namespace sondaline
