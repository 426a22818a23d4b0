#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sondaline::test {

// A child process started with pipes on its standard input and output (standard
// error goes to the same pipe as standard output, in order). The destructor kills
// a child that is still running and reaps it, so a failed test leaves nothing behind.
class ChildProcess {
 public:
  // Starts `path` with `arguments` (the program name is added). An empty
  // workingDir keeps the current one. Returns nothing if the start failed.
  [[nodiscard]] static std::optional<ChildProcess> start(const std::string& path,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& workingDir = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] int64_t pid() const { return pid_; }

  // Writes all of `text` to the child's standard input; false once it is closed.
  bool writeInput(std::string_view text);
  // Closes the child's standard input: it sees the end of input.
  void closeInput();
  // POSIX signal numbers. On Windows SIGINT and SIGTERM are Ctrl+Break to the child's
  // process group (which Wine cannot send); any other number ends it as kill() does.
  bool sendSignal(int signalNumber);
  // Ends the child at once (SIGKILL, TerminateProcess).
  bool kill();
  // The child's resident memory (VmRSS, the working set on Windows) in KiB; empty when
  // it cannot be read.
  [[nodiscard]] std::optional<int64_t> residentKiB() const;

  // Reads output until it holds `text` somewhere after `from` (an offset into
  // output()) or the timeout passes, or the output ends. True if it was found.
  [[nodiscard]] bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                   size_t from = 0);
  // Everything read from the child so far.
  [[nodiscard]] const std::string& output() const { return output_; }

  // Waits for the child to end, reading its output meanwhile. Returns its exit code,
  // or 128 + the signal number if a signal ended it; nothing if still running.
  [[nodiscard]] std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  // A file descriptor on POSIX, a HANDLE on Windows.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  ChildProcess(int64_t pid, Handle process, Handle input, Handle output)
      : pid_(pid), process_(process), input_(input), out_(output) {}
  // Reads what is available within waitMs; false once the output has ended.
  bool readSome(int waitMs);
  void release();

  int64_t pid_ = -1;
  [[maybe_unused]] Handle process_ = kNone;  // used on Windows only
  Handle input_ = kNone;
  Handle out_ = kNone;
  std::string output_;
  std::optional<int> exitCode_;
};

}  // namespace sondaline::test
