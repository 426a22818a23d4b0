#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/default_port.h"

namespace sondaline {

// A server address as typed: "host", "host:port", "[v6]" or "[v6]:port".
struct HostPort {
  std::string host;
  uint16_t port = kDefaultPort;
};

// Empty for an empty host, a port that is not 1-65535, or unbalanced brackets.
[[nodiscard]] std::optional<HostPort> parseHostPort(std::string_view text);
// The form used as key in the known-servers file: lower-cased host, brackets around
// IPv6 addresses, ":" and the port.
[[nodiscard]] std::string hostPortKey(const HostPort& server);

struct CliOptions {
  HostPort server;
  std::string name;
  std::string password;
  std::string ticket;
  std::string identityPath;      // empty: the default in the configuration folder
  std::string knownServersPath;  // empty: the default in the configuration folder
  std::vector<std::string> execLines;
  int64_t timeoutMs = 5000;
  // --console: attach to the operator console of the server on this data directory
  // instead of signing in to a server.
  std::optional<std::string> consoleDataDir;
};

enum class CliParseOutcome { Run, ShowHelp, Error };

struct ParsedCli {
  CliParseOutcome outcome = CliParseOutcome::Error;
  CliOptions options;
  std::string error;  // for Error: what was wrong, one line
};

// Reads the arguments after the program name. `passwordFromEnvironment` is used when
// no --password is given, so a password need not show up in process listings.
[[nodiscard]] ParsedCli parseCliArguments(const std::vector<std::string>& arguments,
                                          std::string_view passwordFromEnvironment = {});

// The manual page printed by --help.
[[nodiscard]] std::string cliHelpText();

}  // namespace sondaline
