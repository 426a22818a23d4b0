#include "app/log_reopen_signal.h"

namespace sondaline {

// Windows has no SIGHUP, and no other request here reopens the log: it is rotated by
// restarting the server (the log file is opened in append mode at start). Nothing is
// installed, and since nothing failed listening() says so.
struct LogReopenSignal::Impl {};

LogReopenSignal::LogReopenSignal() : impl_(std::make_unique<Impl>()) {}

LogReopenSignal::~LogReopenSignal() = default;

bool LogReopenSignal::listening() const {
  return impl_ != nullptr;
}

}  // namespace sondaline
