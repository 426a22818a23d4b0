/*
 * Entry point of the terminal client. It reads the arguments, using SONDALINE_PASSWORD when no
 * --password is given. It then prints help, reports a usage error with status 2, or attaches to a
 * local server console. Otherwise it starts libsodium and networking, installs signal handlers and
 * runs a chat session, returning that session's status. SIGINT and SIGTERM only set stopRequested,
 * which is handed to runCliSession.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/sodium_init.h"
#include "protocol/udp_socket.h"
#include "tools/cli_options.h"
#include "tools/cli_session.h"
#include "tools/console_attach.h"

namespace {

// Atomic because the signal handler writes it and the session reads it.
std::atomic<bool> stopRequested{false};

void onStopSignal(int) {
  stopRequested = true;
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed output pipe should end the writes, not the process mid-disconnect.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sondaline;
  // Skips the program name; argc of 0 gives an empty list.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* environmentPassword = std::getenv("SONDALINE_PASSWORD");
  const ParsedCli parsed =
      parseCliArguments(arguments, environmentPassword ? environmentPassword : "");
  if (parsed.outcome == CliParseOutcome::ShowHelp) {
    std::fputs(cliHelpText().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == CliParseOutcome::Error) {
    std::fprintf(stderr, "sondaline-cli: %s\nTry 'sondaline-cli --help'.\n", parsed.error.c_str());
    return 2;
  }
  // Console attach returns before libsodium, networking or the stop handlers are set up. It shows
  // its prompt only when standard input is a terminal.
  if (parsed.options.consoleDataDir) {
    // A closed output pipe should end the writes, not the process.
    signal(SIGPIPE, SIG_IGN);
    return runConsoleAttach(*parsed.options.consoleDataDir, parsed.options.execLines, stdin, stdout,
                            stderr, ::isatty(STDIN_FILENO) == 1);
  }
  if (!sodiumReady()) {
    std::fprintf(stderr, "sondaline-cli: libsodium failed to initialise\n");
    return 1;
  }
  if (!netStart()) {
    std::fprintf(stderr, "sondaline-cli: cannot start networking\n");
    return 1;
  }
  // Installed only on the session path, after networking has started.
  installSignalHandlers();
  const int status = runCliSession(parsed.options, stdout, STDIN_FILENO, stopRequested);
  // Runs on every return from runCliSession, whatever its status.
  netStop();
  return status;
}
