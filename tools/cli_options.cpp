/*
 * Parses the client's command line into CliOptions and reads server addresses in the forms host,
 * host:port, [v6] and [v6]:port. hostPortKey builds the lower-cased key under which a server is
 * kept in the known-servers file. parseCliArguments walks the arguments once and takes the next
 * argument as the value of each option that needs one. Combinations are checked after the loop:
 * --console excludes a server and all sign-in options, and otherwise a server plus a name or
 * ticket is required. cliHelpText is the manual printed for --help.
 */
#include "tools/cli_options.h"

#include "base/text.h"

namespace sondaline {
namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
  // At most five digits are accepted before parseInt64 runs, so a long digit string is refused up
  // front. "0" and "65536" are rejected, while "08080" is read as 8080.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int64_t value = parseInt64(text, 0);
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<HostPort> parseHostPort(std::string_view text) {
  HostPort result;
  std::string_view portText;
  // "[::1]:9000" gives host "::1" and port 9000, and "[::1]" keeps the default port. "[::1]x" and
  // "[::1]:" are refused.
  if (startsWith(text, "[")) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      portText = rest.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = text.find(':');
    // More than one colon: a bare IPv6 address without a port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      result.host = std::string(text.substr(0, colon));
      portText = text.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    } else {
      result.host = std::string(text);
    }
  }
  // Catches an empty host such as "[]" or ":80", and stray brackets or blanks such as "a]b".
  if (result.host.empty() || result.host.find_first_of("[] \t") != std::string::npos) {
    return std::nullopt;
  }
  if (!portText.empty()) {
    const std::optional<uint16_t> port = parsePort(portText);
    if (!port) return std::nullopt;
    result.port = *port;
  }
  return result;
}

// Brackets are chosen by the presence of a colon. {"FE80::1", 9000} gives "[fe80::1]:9000", and
// {"Host", 9000} gives "host:9000".
std::string hostPortKey(const HostPort& server) {
  const std::string host = toLowerAscii(server.host);
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(server.port);
}

ParsedCli parseCliArguments(const std::vector<std::string>& arguments,
                            std::string_view passwordFromEnvironment) {
  ParsedCli parsed;
  CliOptions& options = parsed.options;
  bool haveServer = false;
  bool havePassword = false;
  // Sets the error outcome and returns a copy of parsed, which the caller returns at once.
  const auto fail = [&](std::string error) {
    parsed.outcome = CliParseOutcome::Error;
    parsed.error = std::move(error);
    return parsed;
  };

  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // --help wins only if it comes before any refused argument; an earlier error is returned
    // first.
    if (argument == "--help" || argument == "-h") {
      parsed.outcome = CliParseOutcome::ShowHelp;
      return parsed;
    }
    // The value is taken even if it starts with "-", so "--name --help" sets the name to "--help".
    const bool takesValue = argument == "--name" || argument == "--password" ||
                            argument == "--ticket" || argument == "--identity" ||
                            argument == "--known-servers" || argument == "--exec" ||
                            argument == "--timeout" || argument == "--console";
    if (takesValue) {
      if (i + 1 >= arguments.size()) return fail(argument + " needs a value");
      const std::string& value = arguments[++i];
      if (argument == "--name") {
        options.name = value;
      } else if (argument == "--password") {
        options.password = value;
        havePassword = true;
      } else if (argument == "--ticket") {
        options.ticket = value;
      } else if (argument == "--identity") {
        options.identityPath = value;
      } else if (argument == "--known-servers") {
        options.knownServersPath = value;
      } else if (argument == "--exec") {
        options.execLines.push_back(value);
      } else if (argument == "--console") {
        // Read as the server reads --data-dir: a missing final "/" is added.
        options.consoleDataDir = value.empty() || value.back() == '/' ? value : value + "/";
      } else {
        // Only --timeout reaches this branch. "30" gives 30000 ms, and "0" or "601" is refused.
        const int64_t seconds = parseInt64(value, 0);
        if (seconds < 1 || seconds > 600) return fail("--timeout takes 1 to 600 seconds");
        options.timeoutMs = seconds * 1000;
      }
      continue;
    }
    // Any other argument starting with "-", including "-" alone, is refused.
    if (startsWith(argument, "-")) return fail("unknown option: " + argument);
    if (haveServer) return fail("only one server may be given (also got " + argument + ")");
    const std::optional<HostPort> server = parseHostPort(argument);
    if (!server) return fail("not a server address: " + argument + " (expected HOST[:PORT])");
    options.server = *server;
    haveServer = true;
  }

  if (options.consoleDataDir) {
    // havePassword tracks only --password, so a password from the environment does not count here.
    // --exec and --timeout are allowed with --console.
    const bool signInOptions = !options.name.empty() || havePassword || !options.ticket.empty() ||
                               !options.identityPath.empty() || !options.knownServersPath.empty();
    if (haveServer || signInOptions) {
      return fail("--console takes no server address or sign-in options");
    }
    parsed.outcome = CliParseOutcome::Run;
    return parsed;
  }
  if (!haveServer) return fail("no server given");
  // A ticket may supply the name instead of --name.
  if (options.name.empty() && options.ticket.empty()) return fail("--name is required");
  // Any --password wins over the environment, even an empty one.
  if (!havePassword) options.password = std::string(passwordFromEnvironment);
  parsed.outcome = CliParseOutcome::Run;
  return parsed;
}

// kDefaultPort is spliced between the two raw strings, so the text shows the port the program
// actually defaults to.
std::string cliHelpText() {
  return std::string(R"(NAME
    sondaline-cli - talk to a Sondaline chat server from a terminal

SYNOPSIS
    sondaline-cli HOST[:PORT] --name NAME [--password P] [--ticket T]
                  [--identity FILE] [--known-servers FILE] [--timeout SECONDS]
                  [--exec LINE]...
    sondaline-cli --console DATA_DIR [--exec LINE]...

DESCRIPTION
    Connects to the server (port )") +
         std::to_string(kDefaultPort) + R"( unless given; write IPv6 addresses as
    [addr]:port), signs in and shows the welcome: the server's name and
    message of the day, your channel and who is there. From then on every
    event is printed as one line: chat with its time and sender, users joining,
    leaving and moving, kicks, notices and changes to the channel list.

    Without --exec the program reads lines from standard input until /quit or
    the end of input. With --exec it runs the given lines in order after
    signing in, then leaves.

OPTIONS
    --name NAME
        Display name to ask for. The server may append a number when the name
        is taken. Required unless a sign-in ticket supplies the name.
    --password P
        Server password, when the server has one. The environment variable
        SONDALINE_PASSWORD is used when this option is absent; prefer it, since
        arguments are visible to other users of the machine.
    --ticket T
        Sign-in ticket issued by the sign-in service.
    --identity FILE
        Key pair that identifies you to servers. Default:
        $XDG_CONFIG_HOME/sondaline/identity, or ~/.config/sondaline/identity.
        Created (readable by you only) when missing.
    --known-servers FILE
        Server keys seen before, one line per HOST:PORT. Default: the file
        known_servers beside the identity's default place.
    --timeout SECONDS
        How long to wait for the server to answer a connect or a request
        (default 5).
    --exec LINE
        Run LINE after signing in, as if typed; may be repeated. The program
        then leaves; its exit status is 0 only if every line succeeded.
    --console DATA_DIR
        Instead of signing in, attach to the operator console of the
        sondalined running on this machine with that data directory (for a
        packaged service: /var/lib/sondaline/). Lines are console commands,
        answered exactly as at the server's own terminal; with --exec the
        given lines run in order. A "> " prompt is shown when standard input
        is a terminal; there is no line history. End the input (Ctrl+D) to
        detach: stop, quit and exit shut the server down, as at its terminal.
        Only the user the server runs as (or root) may attach.
    --help
        Show this text.

LINES
    TEXT                        say TEXT in your channel (//TEXT says /TEXT)
    /all TEXT                   say TEXT to the whole server
    /msg USER TEXT              private message to USER
    /join CHANNEL [PASSWORD]    move to CHANNEL
    /create NAME [TOPIC]        create a channel
    /rename CHANNEL NEWNAME     rename a channel
    /topic CHANNEL [TOPIC]      set or clear a channel's topic
    /delete CHANNEL             delete a channel
    /who                        who is online, by channel
    /channels                   the channel list
    /history [N]                the last N messages of your channel (default 20)
    /away                       toggle your away state
    /mute                       toggle your microphone mute state
    /kick USER [REASON]         remove USER from the server (admins)
    /ban USER [SECONDS] [REASON]
                                remove USER and bar their identity, for
                                SECONDS or for ever (admins)
    /quit                       leave
    /help                       list these lines

    Users and channels are named by name, ignoring case. Put a name that holds
    blanks in double quotes: /join "Quiet Room".

SERVER KEYS
    The first time a server is met, its key fingerprint is printed and
    remembered. If a server later shows a different key, the program refuses
    to sign in and names the line to remove from the known-servers file, in
    case the change is expected (for example after the server's data was
    reset).

EXIT STATUS
    0   every request succeeded (or the session ended normally); with
        --console, every console line succeeded
    1   connecting, signing in or a request failed, or the server ended the
        session; with --console, attaching failed, a line was refused or the
        console closed
    2   wrong command line
)";
}

}  // namespace sondaline
