#pragma once

#include <memory>

namespace sondaline {

// Reopens the log file (Log::reopen) whenever the operator or log rotation asks for
// it; on POSIX systems the request is SIGHUP. The reopen runs on a thread of this
// object, never inside a signal handler. One instance at a time. Before the first one
// the request has the platform's default effect (SIGHUP ends the process); after an
// instance is gone it is ignored.
class LogReopenSignal {
 public:
  LogReopenSignal();
  // Stops listening; a request that arrives afterwards is ignored.
  ~LogReopenSignal();
  LogReopenSignal(const LogReopenSignal&) = delete;
  LogReopenSignal& operator=(const LogReopenSignal&) = delete;

  // False when the request could not be hooked (the log then just keeps its file).
  // Windows has no such request, so nothing is hooked and this is true: the log is
  // rotated there by restarting the server.
  [[nodiscard]] bool listening() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sondaline
