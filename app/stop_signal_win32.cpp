#include <windows.h>

#include <csignal>

#include "app/stop_signal.h"

namespace sondaline {

namespace {

std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handlers need a lock-free flag");

void onStopSignal(int) {
  stopFlag.exchange(true);
}

// Runs on a thread of its own. Ctrl+C and Ctrl+Break ask for the normal shutdown. When
// the console window closes or the session ends, Windows ends the process as soon as
// this returns: wait here, and the main thread's shutdown finishes first (Windows
// allows a few seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
  stopFlag.exchange(true);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(10000);
  }
  return TRUE;
}

}  // namespace

bool installStopSignalHandlers() {
  const bool console = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  // SIGTERM only comes from raise() or the C runtime; kept so both platforms agree.
  const bool term = std::signal(SIGTERM, onStopSignal) != SIG_ERR;
  return console && term;
}

const std::atomic<bool>& stopSignalled() {
  return stopFlag;
}

}  // namespace sondaline
