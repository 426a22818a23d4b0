#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "app/log_reopen_signal.h"
#include "base/log.h"

namespace sondaline {

namespace {

// The handler only writes one byte to a pipe (async-signal-safe); the thread reads it.
// The pipe lives as long as the process, so a handler that runs late never writes to a
// descriptor that was closed and reused.
struct WakePipe {
  int readFd = -1;
  int writeFd = -1;
};
std::atomic<int> wakeFd{-1};
constexpr char kReopen = 'r';
constexpr char kQuit = 'q';

const WakePipe& wakePipe() {
  static const WakePipe pipe = [] {
    WakePipe made;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      made.readFd = fds[0];
      made.writeFd = fds[1];
      // Non-blocking: when the pipe is full a reopen is pending anyway.
      (void)::fcntl(made.writeFd, F_SETFL, O_NONBLOCK);
    }
    return made;
  }();
  return pipe;
}

void onHangup(int) {
  const int savedErrno = errno;
  const int fd = wakeFd.load();
  // A full pipe already holds a request; nothing else can fail that matters here.
  if (fd >= 0 && ::write(fd, &kReopen, 1) < 0) errno = savedErrno;
  errno = savedErrno;
}

void reopenOnRequest(int readFd) {
  for (;;) {
    char request = 0;
    const ssize_t got = ::read(readFd, &request, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || request == kQuit) return;
    if (Log::reopen()) {
      Log::writef(LogLevel::Info, "server", "log file reopened");
    } else {
      Log::writef(LogLevel::Warn, "server",
                  "cannot reopen the log file; still writing the old one");
    }
  }
}

}  // namespace

struct LogReopenSignal::Impl {
  std::thread worker;
};

LogReopenSignal::LogReopenSignal() {
  const WakePipe& pipe = wakePipe();
  if (pipe.writeFd < 0) return;
  struct sigaction action {};
  action.sa_handler = onHangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' calls should not notice the signal
  wakeFd.store(pipe.writeFd);
  if (::sigaction(SIGHUP, &action, nullptr) != 0) return;
  impl_ = std::make_unique<Impl>();
  impl_->worker = std::thread(reopenOnRequest, pipe.readFd);
}

LogReopenSignal::~LogReopenSignal() {
  if (!impl_) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGHUP, &ignore, nullptr);
  // The worker drains the pipe, so the quit byte gets in even if it is full now.
  const int fd = wakePipe().writeFd;
  while (::write(fd, &kQuit, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  impl_->worker.join();
}

bool LogReopenSignal::listening() const {
  return impl_ != nullptr;
}

}  // namespace sondaline
