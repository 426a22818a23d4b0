/*
 * Checks parseStartupOptions through the parse helper against a fixed data directory. The tests
 * cover the defaults, port wraparound, trailing-slash handling for the data directory, how option
 * values are taken, --set splitting, and how help or an unknown argument ends parsing. The
 * table-driven tests wrap each case in SCOPED_TRACE, so a failure names its argument list. The
 * derived databasePath and logPath are checked against whichever data directory was parsed.
 */
#include "app/startup_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sondaline {
namespace {

using Args = std::vector<std::string>;
using Overrides = std::vector<std::pair<std::string, std::string>>;

// Every test parses against "/opt/sd/", so the default-path expectations depend on this string
// ending in a slash.
ParsedCommandLine parse(const Args& args) {
  return parseStartupOptions(args, "/opt/sd/");
}

TEST(StartupOptions, NoArgumentsGiveTheDefaults) {
  const ParsedCommandLine parsed = parse({});
  EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
  EXPECT_EQ(parsed.options.dataDir, "/opt/sd/");
  EXPECT_EQ(parsed.options.port, 9987);
  EXPECT_EQ(parsed.options.bindAddress, "");
  EXPECT_FALSE(parsed.options.quiet);
  EXPECT_FALSE(parsed.options.noUpdate);
  EXPECT_TRUE(parsed.options.settingOverrides.empty());
  EXPECT_EQ(databasePath(parsed.options), "/opt/sd/sondaline.db");
  EXPECT_EQ(logPath(parsed.options), "/opt/sd/sondalined.log");
}

// Worked: 70000 minus 65536 leaves 4464, and 65536 wraps to 0. "12abc" reads its leading digits,
// while a non-numeric, empty or missing value keeps 9987. With a repeated --port the last one
// wins.
TEST(StartupOptions, PortKeepsTheLow16BitsAndFallsBackTo9987) {
  const struct {
    Args args;
    uint16_t port;
  } cases[] = {
      {{"--port", "1000"}, 1000}, {{"--port", "70000"}, 4464},         {{"--port", "65536"}, 0},
      {{"--port", "12abc"}, 12},  {{"--port", "abc"}, 9987},           {{"--port", ""}, 9987},
      {{"--port"}, 9987},         {{"--port", "1", "--port", "2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParsedCommandLine parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
    EXPECT_EQ(parsed.options.port, c.port);
  }
}

// A backslash also counts as a separator, so the Windows-style path gains no slash. An empty or
// missing value stays empty, which puts the database file in the working directory.
TEST(StartupOptions, DataDirGetsATrailingSlashUnlessEmptyOrEndingInASeparator) {
  const struct {
    Args args;
    std::string dataDir;
    std::string databasePath;
  } cases[] = {
      {{"--data-dir", "data"}, "data/", "data/sondaline.db"},
      {{"--data-dir", "/srv/sd/"}, "/srv/sd/", "/srv/sd/sondaline.db"},
      {{"--data-dir", "c:\\sd\\"}, "c:\\sd\\", "c:\\sd\\sondaline.db"},
      {{"--data-dir", ""}, "", "sondaline.db"},
      {{"--data-dir"}, "", "sondaline.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParsedCommandLine parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
    EXPECT_EQ(parsed.options.dataDir, c.dataDir);
    EXPECT_EQ(databasePath(parsed.options), c.databasePath);
  }
}

// An option that takes a value consumes the next argument even when that argument is itself an
// option, so "--quiet" becomes the directory and the flag stays unset.
TEST(StartupOptions, AValueIsTheNextArgumentWhateverItLooksLike) {
  ParsedCommandLine parsed = parse({"--data-dir", "--quiet"});
  EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
  EXPECT_EQ(parsed.options.dataDir, "--quiet/");
  EXPECT_FALSE(parsed.options.quiet);

  // "-h" is consumed as the port value rather than read as help, and since it holds no digits the
  // port falls back to 9987.
  parsed = parse({"--bind", "--help", "--port", "-h"});
  EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
  EXPECT_EQ(parsed.options.bindAddress, "--help");
  EXPECT_EQ(parsed.options.port, 9987);

  // "--bogus" is swallowed as the --set value and, having no '=', adds no override; parsing still
  // goes on to reach --no-update.
  parsed = parse({"--set", "--bogus", "--no-update"});
  EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
  EXPECT_TRUE(parsed.options.settingOverrides.empty());
  EXPECT_TRUE(parsed.options.noUpdate);
}

// Only the first '=' splits, so a key may be empty and a value may contain '='. Repeated keys are
// all kept in order, not merged.
TEST(StartupOptions, SetSplitsAtTheFirstEqualsAndKeepsCommandLineOrder) {
  const struct {
    Args args;
    Overrides overrides;
  } cases[] = {
      {{"--set", "motd=hi"}, {{"motd", "hi"}}},
      {{"--set", "a=b=c"}, {{"a", "b=c"}}},
      {{"--set", "=v"}, {{"", "v"}}},
      {{"--set", "k="}, {{"k", ""}}},
      {{"--set", "novalue"}, {}},
      {{"--set"}, {}},
      {{"--set", "x=1", "--set", "y=2", "--set", "x=3"}, {{"x", "1"}, {"y", "2"}, {"x", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args).options.settingOverrides, c.overrides);
  }
}

TEST(StartupOptions, FlagsAndBindAreRead) {
  const ParsedCommandLine parsed =
      parse({"--quiet", "--bind", "::1", "--no-update", "--data-dir", "d", "--port", "1"});
  EXPECT_EQ(parsed.outcome, ParseOutcome::Run);
  EXPECT_TRUE(parsed.options.quiet);
  EXPECT_TRUE(parsed.options.noUpdate);
  EXPECT_EQ(parsed.options.bindAddress, "::1");
  EXPECT_EQ(parsed.options.dataDir, "d/");
  EXPECT_EQ(parsed.options.port, 1);
}

// The first help or unknown argument decides the outcome, and nothing after it is examined;
// unknownOption stays empty when help wins.
TEST(StartupOptions, TheFirstHelpOrUnknownArgumentEndsParsing) {
  const struct {
    Args args;
    ParseOutcome outcome;
    std::string unknown;
  } cases[] = {
      {{"--help"}, ParseOutcome::ShowHelp, ""},
      {{"-h"}, ParseOutcome::ShowHelp, ""},
      {{"--help", "--bogus"}, ParseOutcome::ShowHelp, ""},
      {{"--quiet", "-h", "--port"}, ParseOutcome::ShowHelp, ""},
      {{"--bogus", "--help"}, ParseOutcome::UnknownOption, "--bogus"},
      {{"--port", "1", "-x", "-h"}, ParseOutcome::UnknownOption, "-x"},
      // Compared whole and with case.
      {{"--HELP"}, ParseOutcome::UnknownOption, "--HELP"},
      {{"--quiet=1"}, ParseOutcome::UnknownOption, "--quiet=1"},
      {{"--port=1000"}, ParseOutcome::UnknownOption, "--port=1000"},
      {{"9987"}, ParseOutcome::UnknownOption, "9987"},
      {{""}, ParseOutcome::UnknownOption, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParsedCommandLine parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    EXPECT_EQ(parsed.unknownOption, c.unknown);
  }
}

}  // namespace
}  // namespace sondaline
