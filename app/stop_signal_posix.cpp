/*
 * Shutdown signals on POSIX: SIGINT and SIGTERM share one handler that only raises a static flag,
 * which stopSignalled hands out by reference for the console loop to poll.
 */
#include "app/stop_signal.h"

#include <signal.h>

namespace sondaline {

namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void onStopSignal(int) {
  stopFlag.exchange(true);
}

}  // namespace

bool installStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read must come back with EINTR
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The calls run in order and stop at the first refusal, so a failure can leave the earlier
  // handlers installed.
  return ::sigaction(SIGINT, &action, nullptr) == 0 &&
         ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

const std::atomic<bool>& stopSignalled() {
  return stopFlag;
}

}  // namespace sondaline
