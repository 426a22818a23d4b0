/*
 * Tests parsing of the CLI's command line. parseHostPort splits "HOST[:PORT]" into a HostPort, and
 * hostPortKey turns a HostPort into the text key used to remember servers. parseCliArguments reads
 * the argument list and gives a ParsedCli holding an outcome (run, help or error), the error text
 * and the CliOptions. Its second argument is a password taken from the environment and used only
 * when "--password" is absent.
 */
#include "tools/cli_options.h"

#include <gtest/gtest.h>

namespace sondaline {
namespace {

// When no port is given the port is 9987. Brackets around an IPv6 address are removed, and a text
// with several colons and no brackets is taken as an address without a port.
TEST(HostPort, ParsesNamesAddressesAndPorts) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"chat.example", "chat.example", 9987},
      {"chat.example:1234", "chat.example", 1234},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"[::1]:5000", "::1", 5000},
      {"[::1]", "::1", 9987},
      {"::1", "::1", 9987},  // several colons: an address without a port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<HostPort> parsed = parseHostPort(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(HostPort, RefusesMalformedAddresses) {
  // The port must be all digits in the range 1 to 65535. An opening bracket must be closed and
  // followed only by ":PORT". The host may be neither empty nor contain a space.
  for (const char* text : {"", ":5", "host:", "host:0", "host:65536", "host:12ab", "host:-1",
                           "[::1", "[::1]x", "[::1]:", "[]:5", "two words"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHostPort(text));
  }
}

// The key lower-cases the host and puts an IPv6 address back in brackets, so the port stays
// separable: {"::1", 5000} becomes "[::1]:5000".
TEST(HostPort, KeyIsLowerCasedAndBracketsIpv6) {
  EXPECT_EQ(hostPortKey({"Chat.Example", 9987}), "chat.example:9987");
  EXPECT_EQ(hostPortKey({"::1", 5000}), "[::1]:5000");
}

// Options and the server address may come in any order. "--timeout" is given in seconds and stored
// in milliseconds, so 9 becomes 9000.
TEST(CliArguments, ReadsEveryOptionAndKeepsExecLinesInOrder) {
  const ParsedCli parsed =
      parseCliArguments({"--name", "Ann", "chat.example:4000", "--password", "pw", "--ticket", "T",
                         "--identity", "/k/id", "--known-servers", "/k/known", "--timeout", "9",
                         "--exec", "hello", "--exec", "/who"},
                        "from-environment");
  ASSERT_EQ(parsed.outcome, CliParseOutcome::Run) << parsed.error;
  const CliOptions& o = parsed.options;
  EXPECT_EQ(o.server.host, "chat.example");
  EXPECT_EQ(o.server.port, 4000);
  EXPECT_EQ(o.name, "Ann");
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.ticket, "T");
  EXPECT_EQ(o.identityPath, "/k/id");
  EXPECT_EQ(o.knownServersPath, "/k/known");
  EXPECT_EQ(o.timeoutMs, 9000);
  EXPECT_EQ(o.execLines, (std::vector<std::string>{"hello", "/who"}));
}

TEST(CliArguments, TakesThePasswordFromTheEnvironmentOnlyWhenNoneIsGiven) {
  EXPECT_EQ(parseCliArguments({"h", "--name", "A"}, "env").options.password, "env");
  // An explicit empty "--password" still overrides the environment, so an option that is given is
  // told apart from one that is absent.
  EXPECT_EQ(parseCliArguments({"h", "--name", "A", "--password", ""}, "env").options.password, "");
}

TEST(CliArguments, ConsoleNeedsOnlyTheDataDirectory) {
  const ParsedCli parsed = parseCliArguments({"--console", "/var/lib/s", "--exec", "who"}, "env");
  ASSERT_EQ(parsed.outcome, CliParseOutcome::Run) << parsed.error;
  // A slash is appended to the console folder only when it is missing and the folder is not empty.
  // Without "--console" the field stays unset.
  EXPECT_EQ(parsed.options.consoleDataDir, "/var/lib/s/");
  EXPECT_EQ(parsed.options.execLines, std::vector<std::string>{"who"});
  EXPECT_EQ(parseCliArguments({"--console", "d/"}).options.consoleDataDir, "d/");
  EXPECT_EQ(parseCliArguments({"--console", ""}).options.consoleDataDir, "");
  EXPECT_FALSE(parseCliArguments({"host", "--name", "A"}).options.consoleDataDir);
}

TEST(CliArguments, HelpWinsAnywhere) {
  // Arguments are read from left to right and the first decisive one counts. An unknown option
  // before "--help" is an error, while "--help" before an unknown option shows help. "-h" needs no
  // server or name.
  EXPECT_EQ(parseCliArguments({"--bogus", "--help"}).outcome, CliParseOutcome::Error);
  EXPECT_EQ(parseCliArguments({"host", "--help", "--bogus"}).outcome, CliParseOutcome::ShowHelp);
  EXPECT_EQ(parseCliArguments({"-h"}).outcome, CliParseOutcome::ShowHelp);
}

TEST(CliArguments, ExplainsWhatIsWrong) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--name", "Ann"}, "no server given"},
      {{"host"}, "--name is required"},
      {{"host", "--name"}, "--name needs a value"},
      {{"host", "other", "--name", "A"}, "only one server may be given (also got other)"},
      {{"host:0", "--name", "A"}, "not a server address: host:0 (expected HOST[:PORT])"},
      {{"host", "--name", "A", "--verbose"}, "unknown option: --verbose"},
      {{"host", "--name", "A", "--timeout", "0"}, "--timeout takes 1 to 600 seconds"},
      {{"--console"}, "--console needs a value"},
      {{"--console", "d", "host"}, "--console takes no server address or sign-in options"},
      {{"--console", "d", "--name", "A"}, "--console takes no server address or sign-in options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const ParsedCli parsed = parseCliArguments(c.arguments);
    EXPECT_EQ(parsed.outcome, CliParseOutcome::Error);
    EXPECT_EQ(parsed.error, c.error);
  }
}

}  // namespace
}  // namespace sondaline
