/*
 * Runs the server as a child through posix_spawn, with its stdin on one pipe and stdout and stderr
 * sharing another, and gathers its output in seen_. start waits for the banner, and console writes
 * a line and then searches only the output that came after it. stop writes "stop", then sends
 * SIGTERM and finally SIGKILL, giving each step the full timeout. waitForExit keeps draining the
 * output meanwhile, so the child is not left blocked on a full pipe. TemporaryFolder makes a
 * mkdtemp directory under TMPDIR, or under /tmp, and removes it recursively.
 */
#include "bench/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace sondaline {
namespace {

// The console echo is small, but a run may print a line per joining client.
constexpr size_t kMaxKeptOutput = 1 << 20;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is absolute; mkdtemp fills in the X's in place, and path_ stays
  // empty when it fails.
  std::string pattern =
      std::string(base && base[0] == '/' ? base : "/tmp") + "/sondaline-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern + "/";
}

TemporaryFolder::~TemporaryFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Removal errors are ignored in the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<ServerProcess> ServerProcess::start(
    const std::string& program, const std::string& dataDir, uint16_t port,
    const std::vector<std::pair<std::string, std::string>>& settings, int timeoutMs,
    std::string& error) {
  int inputPipe[2];
  int outputPipe[2];
  // O_CLOEXEC keeps these pipe ends out of the child; the dup2 copies onto 0, 1 and 2 do not carry
  // the flag.
  if (::pipe2(inputPipe, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    ::close(inputPipe[0]);
    ::close(inputPipe[1]);
    return nullptr;
  }
  std::vector<std::string> texts = {
      program,  "--data-dir", dataDir,   "--port",     std::to_string(port),
      "--bind", "127.0.0.1",  "--quiet", "--no-update"};
  for (const auto& [key, value] : settings) {
    texts.push_back("--set");
    texts.push_back(key + "=" + value);
  }
  std::vector<char*> argv;
  // argv points into texts, which must outlive the posix_spawn call.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  // Stderr shares the output pipe, so startup errors show up in seen_.
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent closes the child's pipe ends, so reading the output sees EOF once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(inputPipe[0]);
  ::close(outputPipe[1]);
  // posix_spawn returns its error number rather than setting errno.
  if (failed != 0) {
    error = "cannot start " + program + ": " + std::strerror(failed);
    ::close(inputPipe[1]);
    ::close(outputPipe[0]);
    return nullptr;
  }
  ::fcntl(outputPipe[0], F_SETFL, O_NONBLOCK);
  // The output pipe is non-blocking, so readOutput can drain it until EAGAIN.
  std::unique_ptr<ServerProcess> server(new ServerProcess(pid, inputPipe[1], outputPipe[0]));
  // Returning null destroys server, whose destructor stops and reaps the child.
  if (!server->waitForOutput("type 'help'", 0, timeoutMs)) {
    error = "the server did not start; it said: " + server->seen_;
    return nullptr;
  }
  return server;
}

ServerProcess::~ServerProcess() {
  (void)stop(3000);
  closeFd(input_);
  closeFd(output_);
}

bool ServerProcess::readOutput(int waitMs) {
  if (output_ < 0) return false;
  pollfd ready{output_, POLLIN, 0};
  // A timeout or a poll error counts as the output still being open.
  if (::poll(&ready, 1, waitMs) <= 0) return true;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got > 0) {
      seen_.append(chunk, static_cast<size_t>(got));
      // Beyond 1 MiB, only the newest 512 KiB is kept.
      if (seen_.size() > kMaxKeptOutput) seen_.erase(0, seen_.size() - kMaxKeptOutput / 2);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is drained; EOF or any other error closes it below.
    if (got < 0 && errno == EAGAIN) return true;
    closeFd(output_);
    return false;
  }
}

bool ServerProcess::waitForOutput(std::string_view text, size_t from, int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    if (from <= seen_.size() && seen_.find(text, from) != std::string::npos) return true;
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    // Reads in slices of at most 50 ms; once the output has ended, a final search decides.
    if (!readOutput(static_cast<int>(std::min<int64_t>(left, 50)))) {
      return seen_.find(text, from) != std::string::npos;
    }
  }
}

bool ServerProcess::console(std::string_view line, std::string_view expect, int timeoutMs,
                            std::string& seen) {
  (void)readOutput(0);
  const size_t from = seen_.size();
  if (input_ < 0) return false;
  const std::string text = std::string(line) + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  const bool found = waitForOutput(expect, from, timeoutMs);
  seen = seen_.substr(std::min(from, seen_.size()));
  return found;
}

bool ServerProcess::waitForExit(int timeoutMs) {
  if (exited_) return true;
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means the child is already reaped.
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      exited_ = true;
      return true;
    }
    if (nowMs() >= deadline) return false;
    (void)readOutput(20);  // keep the pipe drained so the server never blocks on it
  }
}

bool ServerProcess::stop(int timeoutMs) {
  // A process that has exited, or was never started, needs no stopping.
  if (exited_ || pid_ <= 0) return true;
  if (input_ >= 0) {
    const char line[] = "stop\n";
    (void)!::write(input_, line, sizeof line - 1);
  }
  if (waitForExit(timeoutMs)) return true;
  ::kill(pid_, SIGTERM);
  if (waitForExit(timeoutMs)) return true;
  ::kill(pid_, SIGKILL);
  return waitForExit(timeoutMs);
}

}  // namespace sondaline
