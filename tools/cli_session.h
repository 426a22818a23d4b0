#pragma once

#include <atomic>
#include <cstdio>

#include "tools/cli_options.h"

namespace sondaline {

// Runs one session as the options ask: loads the identity, connects, checks the
// server's key against the known servers, signs in, prints the welcome and then
// every notification to `out`. With exec lines it runs them and leaves; otherwise it
// reads lines from `inputFd` until /quit or the end of input. `stop` (set by a signal
// handler) ends the session politely. Returns the process exit status: 0 when every
// request succeeded and the session ended normally, 1 otherwise.
[[nodiscard]] int runCliSession(const CliOptions& options, std::FILE* out, int inputFd,
                                const std::atomic<bool>& stop);

}  // namespace sondaline
