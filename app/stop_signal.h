#pragma once

#include <atomic>

namespace sondaline {

// Installs the SIGINT and SIGTERM handler, which only sets stopSignalled(). The
// handler does not ask for restarted calls, so a wait on standard input returns
// early (EINTR) and the console loop sees the flag at once. SIGPIPE is ignored so
// that writing to a closed console cannot end the process without its shutdown.
// Returns false if the system refused a handler.
[[nodiscard]] bool installStopSignalHandlers();

// Process-wide; set by SIGINT or SIGTERM and never cleared.
[[nodiscard]] const std::atomic<bool>& stopSignalled();

}  // namespace sondaline
