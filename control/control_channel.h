#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/control_protocol.h"

namespace sondaline {

// Runs one console line and gives its reply; called on the channel's thread, one line
// at a time. Console::execute fits: it takes the server lock itself.
using ControlDispatch = std::function<ControlReply(const std::string& line)>;

// Where the channel of a data directory is reached: a socket path on POSIX systems, a
// pipe name on Windows. `dataDir` ends with a separator or is empty (the current one).
[[nodiscard]] std::string controlAddress(const std::string& dataDir);

// The console of a running server for local operators: several clients may be attached
// at once; each sends lines and gets the replies framed as control_protocol.h says.
// Only the user the server runs as may attach (POSIX: a socket of mode 0600 in the
// owner-only data directory, and the peer's user id is checked as well).
class ControlChannel {
 public:
  ControlChannel();
  ~ControlChannel();  // stop()
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Starts serving controlAddress(dataDir) on a thread of its own. A leftover address
  // from a process that ended is replaced; one that a live process still serves is not.
  // Returns false with `error` saying why; the server then runs without the channel.
  [[nodiscard]] bool start(const std::string& dataDir, ControlDispatch dispatch,
                           std::string& error);
  // Sends what was already answered as far as the clients take it at once, closes every
  // connection and removes the address. A line in progress finishes first. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sondaline
