/*
 * Starts a program with posix_spawn on two pipes, one feeding its standard input and one
 * collecting standard output and error together, and tracks the child until it is reaped. The
 * parent keeps the input write end and a non-blocking output read end; readSome drains the output
 * pipe into output_, and waitForOutput and waitForExit call it in a loop against a steady-clock
 * deadline. exitCode_ is set once waitpid has reaped the child, and from then on signals, memory
 * queries and release leave that pid alone. Moves hand over the pipes, pid and collected output
 * and leave the source empty, so only one object kills and reaps a given child.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

// The current environment, handed unchanged to posix_spawn.
extern char** environ;

namespace sondaline::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 so a deadline already passed turns into a poll that does not block.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Resetting to -1 makes a second call on the same handle do nothing.
void closeFd(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Owns the spawn attribute objects for the duration of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Both objects are initialised here and destroyed in the destructor, so every return path from
  // start releases them.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::string& path,
                                                const std::vector<std::string>& arguments,
                                                const std::string& workingDir) {
  int inputPipe[2];
  int outputPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of any other program this process starts.
  if (::pipe2(inputPipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
    ::close(inputPipe[0]);
    ::close(inputPipe[1]);
    return std::nullopt;
  }

  SpawnSetup setup;
  // dup2 clears close-on-exec on the targets; the originals close at exec.
  posix_spawn_file_actions_adddup2(&setup.actions, inputPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, outputPipe[1], STDOUT_FILENO);
  // Standard error goes into the same pipe as standard output, so both arrive interleaved in
  // output_.
  posix_spawn_file_actions_adddup2(&setup.actions, outputPipe[1], STDERR_FILENO);
  if (!workingDir.empty()) {
    // Changes the child's directory between fork and exec; the parent's own directory stays as it
    // is.
    posix_spawn_file_actions_addchdir_np(&setup.actions, workingDir.c_str());
  }
  // The child starts with default signal handling, whatever this test process did.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked);
  // The default and mask settings take effect only with these flags set.
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Copies the arguments so data() yields the non-const char* that argv needs; argv points into
  // texts, which must outlive the spawn call.
  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 1);
  texts.push_back(path);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns an error number directly, zero on success, rather than setting errno.
  const int failed =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(inputPipe[0]);
  ::close(outputPipe[1]);
  // The child's ends are already closed in the parent, so the output pipe reaches end of file when
  // the child and anything it started exit.
  if (failed != 0) {
    ::close(inputPipe[1]);
    ::close(outputPipe[0]);
    return std::nullopt;
  }
  ::fcntl(outputPipe[0], F_SETFL, O_NONBLOCK);
  // POSIX needs no process handle; the pid alone identifies the child.
  return ChildProcess(pid, kNone, inputPipe[1], outputPipe[0]);
}

// process_ is not taken over; only the Windows build uses it.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      out_(std::exchange(other.out_, -1)),
      output_(std::move(other.output_)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Releasing first kills and reaps any child this object still owned before taking over the
  // other's.
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    out_ = std::exchange(other.out_, -1);
    output_ = std::move(other.output_);
    exitCode_ = std::exchange(other.exitCode_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  closeFd(input_);
  closeFd(out_);
  // A recorded exit code means the child was already reaped, so its pid might now belong to
  // another process and is left alone.
  if (pid_ > 0 && !exitCode_) {
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    // Waits on the killed child so it does not remain as a zombie, retrying only on EINTR.
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

bool ChildProcess::writeInput(std::string_view text) {
  if (input_ < 0) return false;
  // A child that closed its input would raise SIGPIPE here and end the whole test
  // binary; block it for this thread and take back a signal that became pending.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  bool ok = true;
  while (!text.empty()) {
    const ssize_t written = ::write(fdOf(input_), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  if (!ok) {
    const timespec noWait{};
    // Takes any SIGPIPE the failed write left pending, with a zero timeout, so restoring the mask
    // does not deliver it.
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) == SIGPIPE) {
    }
  }
  // Restores this thread's earlier mask, so SIGPIPE is blocked only during the write.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void ChildProcess::closeInput() {
  closeFd(input_);
}

bool ChildProcess::sendSignal(int signalNumber) {
  // Refuses once an exit has been recorded, since the reaped pid may already name another process.
  return pid_ > 0 && !exitCode_ && ::kill(static_cast<pid_t>(pid_), signalNumber) == 0;
}

bool ChildProcess::kill() {
  return sendSignal(SIGKILL);
}

std::optional<int64_t> ChildProcess::residentKiB() const {
  if (pid_ <= 0 || exitCode_) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests only for the prefix.
    if (line.rfind("VmRSS:", 0) == 0) {
      char* end = nullptr;
      // strtoll skips the spaces after the label: "VmRSS:    1234 kB" gives 1234.
      const long long kib = std::strtoll(line.c_str() + 6, &end, 10);
      // end staying at the start of the number means no digits were read, so the line is ignored.
      if (end != line.c_str() + 6 && kib >= 0) return kib;
    }
  }
  return std::nullopt;
}

bool ChildProcess::readSome(int waitMs) {
  if (out_ < 0) return false;
  pollfd waitFor{fdOf(out_), POLLIN, 0};
  // A poll that times out or fails leaves the output open and returns true; only reading sees the
  // end.
  if (::poll(&waitFor, 1, waitMs) <= 0) return true;
  char chunk[4096];
  for (;;) {
    // The descriptor is non-blocking, so the loop drains everything available and stops on EAGAIN.
    const ssize_t got = ::read(fdOf(out_), chunk, sizeof chunk);
    if (got > 0) {
      output_.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Once closed, out_ is -1 and every later readSome returns false at once.
    closeFd(out_);  // end of output, or an error that will not go away
    return false;
  }
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                 size_t from) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // An offset past what has been read so far cannot match yet.
    if (from <= output_.size() && output_.find(text, from) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    // With the output ended, no more can arrive, so the answer rests on what was read.
    if (!readSome(millisLeft(deadline))) {
      return from <= output_.size() && output_.find(text, from) != std::string::npos;
    }
  }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  // The exit code is kept after reaping, so later calls return it without waiting again.
  if (exitCode_) return exitCode_;
  if (pid_ <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop keeps reading until the deadline.
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Collect what is still in the pipe; stop if something else keeps it open.
      while (readSome(0) && out_ >= 0) {
        pollfd check{fdOf(out_), POLLIN, 0};
        if (::poll(&check, 1, 0) <= 0) break;
      }
      return exitCode_;
    }
    // An error other than EINTR, such as a child already reaped elsewhere, gives nothing.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep reading meanwhile so a chatty child never blocks on a full pipe.
    if (!readSome(std::min(10, millisLeft(deadline)))) {
      ::usleep(static_cast<useconds_t>(std::min(10, millisLeft(deadline))) * 1000);
    }
  }
}

}  // namespace sondaline::test
