/*
 * Runs a child program for tests on Windows, with its standard input fed through one anonymous
 * pipe and its standard output and error merged into a second one. start creates both pipes and
 * makes only the child's ends inheritable. It launches the process in a process group of its own
 * and keeps the process handle, the write end of the input pipe and the read end of the output
 * pipe. Output is collected by polling: readSome appends whatever the pipe holds to output_, and
 * waitForOutput and waitForExit call it in loops. Handles are kept as integers that closeHandle
 * resets to -1, and release closes them and terminates any child whose exit code has not been
 * collected.
 */
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "base/command_line.h"
#include "base/wide_text_win32.h"
#include "tests/support/process.h"

namespace sondaline::test {

namespace {

using Clock = std::chrono::steady_clock;

// duration_cast truncates, so a deadline 3.7 ms away gives 3, and a deadline already passed gives
// 0 rather than a negative count that Sleep or readSome could not take.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

HANDLE handleOf(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

// Resets to -1 after closing, so a second call on the same field does nothing.
void closeHandle(std::intptr_t& value) {
  if (value != -1) CloseHandle(handleOf(value));
  value = -1;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::string& path,
                                                const std::vector<std::string>& arguments,
                                                const std::string& workingDir) {
  // The child's ends are inheritable, ours are not.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Each pipe's read end is written before its write end; the child gets inputRead and
  // outputWrite, and we keep the other two.
  HANDLE inputRead = nullptr;
  HANDLE inputWrite = nullptr;
  HANDLE outputRead = nullptr;
  HANDLE outputWrite = nullptr;
  // A failure here has created nothing yet, so there is nothing to close.
  if (!CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) return std::nullopt;
  if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0)) {
    CloseHandle(inputRead);
    CloseHandle(inputWrite);
    return std::nullopt;
  }
  // Our ends must not be inherited: a child holding its own copy of inputWrite would never see end
  // of input after closeInput.
  SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // STARTF_USESTDHANDLES makes the child use the three handles below; stdout and stderr share
  // outputWrite, so output_ holds both interleaved in arrival order.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inputRead;
  startup.hStdOutput = outputWrite;
  startup.hStdError = outputWrite;
  // CreateProcessW may write into the command-line buffer, which is why it gets a mutable wstring
  // and data() rather than c_str().
  std::wstring commandLine = toWide(buildCommandLine(path, arguments));
  const std::wstring directory = toWide(workingDir);
  PROCESS_INFORMATION started{};
  // A process group of its own, so a Ctrl+C meant for the child reaches only it.
  const BOOL ok =
      CreateProcessW(toWide(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                     workingDir.empty() ? nullptr : directory.c_str(), &startup, &started);
  // Our copies of the child's ends are closed whether or not the launch worked; once the child and
  // everything it passed the handle to are gone, no writer is left and PeekNamedPipe fails, which
  // readSome treats as end of output.
  CloseHandle(inputRead);
  CloseHandle(outputWrite);
  if (!ok) {
    CloseHandle(inputWrite);
    CloseHandle(outputRead);
    return std::nullopt;
  }
  // Only the process handle is kept; the primary thread handle is not needed.
  CloseHandle(started.hThread);
  return ChildProcess(started.dwProcessId, reinterpret_cast<Handle>(started.hProcess),
                      reinterpret_cast<Handle>(inputWrite), reinterpret_cast<Handle>(outputRead));
}

// The moved-from object is left with -1 and kNone, so its destructor's release has nothing to
// close or terminate.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, kNone)),
      input_(std::exchange(other.input_, kNone)),
      out_(std::exchange(other.out_, kNone)),
      output_(std::move(other.output_)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child is terminated and its handles closed before this object takes over
    // other's, so nothing leaks.
    release();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, kNone);
    input_ = std::exchange(other.input_, kNone);
    out_ = std::exchange(other.out_, kNone);
    output_ = std::move(other.output_);
    exitCode_ = std::exchange(other.exitCode_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

// Pipes are closed first, then the process; exitCode_ is set only by waitForExit, so without it
// the child is treated as still running, terminated with code 137 and given up to 10 seconds to go
// before its handle is closed.
void ChildProcess::release() {
  closeHandle(input_);
  closeHandle(out_);
  if (process_ != kNone) {
    if (!exitCode_) {
      TerminateProcess(handleOf(process_), 137);
      WaitForSingleObject(handleOf(process_), 10000);
    }
    closeHandle(process_);
  }
  pid_ = -1;
}

// Writes in chunks of at most 1 MiB (1u << 20 = 1048576 bytes) so each size fits a DWORD, looping
// over partial writes; a write of zero bytes counts as failure so the loop cannot spin. After
// closeInput it returns false at once.
bool ChildProcess::writeInput(std::string_view text) {
  if (input_ == kNone) return false;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (!WriteFile(handleOf(input_), text.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

void ChildProcess::closeInput() {
  closeHandle(input_);
}

// CREATE_NEW_PROCESS_GROUP makes the child's pid the id of its group, so the event goes to that
// group; any signal other than SIGINT or SIGTERM terminates the child outright.
bool ChildProcess::sendSignal(int signalNumber) {
  if (process_ == kNone || exitCode_) return false;
  // Ctrl+C is switched off in a new process group; Ctrl+Break is the request to stop
  // that reaches one.
  if (signalNumber == SIGINT || signalNumber == SIGTERM) {
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)) != 0;
  }
  return kill();
}

// Does not record an exit code; waitForExit collects it later.
bool ChildProcess::kill() {
  return process_ != kNone && !exitCode_ && TerminateProcess(handleOf(process_), 137) != 0;
}

// WorkingSetSize is in bytes, so 5,000,000 bytes reports 4882 KiB after integer division.
std::optional<int64_t> ChildProcess::residentKiB() const {
  if (process_ == kNone || exitCode_) return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(handleOf(process_), &counters, sizeof counters)) return std::nullopt;
  return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}

// True means the pipe is still open, including a time-out with nothing read; false means it is
// closed. The first loop polls about every 5 ms until data arrives or waitMs passes, and with
// waitMs 0 it peeks once.
bool ChildProcess::readSome(int waitMs) {
  if (out_ == kNone) return false;
  // A pipe cannot be waited on: look, then sleep a little, until the time is up.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(handleOf(out_), nullptr, 0, nullptr, &available, nullptr)) {
      closeHandle(out_);  // every writer has closed its end
      return false;
    }
    if (available > 0) break;
    // A time-out is not an error: the caller decides whether to wait again.
    if (Clock::now() >= deadline) return true;
    Sleep(static_cast<DWORD>(std::min(5, millisLeft(deadline))));
  }
  // Reads at most what the last peek reported, in up to 4096 bytes at a time, so ReadFile never
  // blocks; stops as soon as a peek shows nothing left.
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(handleOf(out_), nullptr, 0, nullptr, &available, nullptr)) {
      closeHandle(out_);
      return false;
    }
    if (available == 0) return true;
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(handleOf(out_), chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr)) {
      closeHandle(out_);
      return false;
    }
    output_.append(chunk, got);
  }
}

// The search starts at byte `from` of output_, so a caller can pass the size output_ had earlier
// to ignore text seen before; a `from` beyond the end simply never matches.
bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                 size_t from) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (from <= output_.size() && output_.find(text, from) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    // Once the pipe is closed no more text can come, so one last search decides the result.
    if (!readSome(millisLeft(deadline))) {
      return from <= output_.size() && output_.find(text, from) != std::string::npos;
    }
  }
}

// A collected exit code is returned again on later calls without touching the process.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  if (process_ == kNone) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (WaitForSingleObject(handleOf(process_), 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      // The DWORD exit code is cast to int; the 137 used by release and kill comes back as 137.
      GetExitCodeProcess(handleOf(process_), &code);
      exitCode_ = static_cast<int>(code);
      // Collect what is still in the pipe; stop if something else keeps it open.
      while (out_ != kNone && readSome(0)) {
        DWORD available = 0;
        // readSome may have closed out_ itself, so it is checked again before peeking.
        if (out_ == kNone ||
            !PeekNamedPipe(handleOf(out_), nullptr, 0, nullptr, &available, nullptr) ||
            available == 0) {
          break;
        }
      }
      return exitCode_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep reading meanwhile so a chatty child never blocks on a full pipe.
    if (!readSome(std::min(10, millisLeft(deadline)))) {
      // readSome returns at once when the pipe is closed, so sleeping here keeps the loop from
      // spinning until the child exits.
      Sleep(static_cast<DWORD>(std::min(10, millisLeft(deadline))));
    }
  }
}

}  // namespace sondaline::test
