/*
 * Process-wide logger kept in one LogState. open, close and reopen swap the file and its path
 * under the state's mutex, and write holds the same mutex while it builds and emits a line. Lines
 * from different threads therefore never interleave and never reach a file that is being swapped.
 * Only the threshold is atomic, so enabled can be checked without taking the lock.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/clock.h"
#include "base/owner_only_file.h"
#include "base/text.h"
#include "base/untrusted_text.h"

namespace sondaline::Log {

namespace {

struct LogState {
  std::mutex mutex;
  // Held as an int so that enabled is a plain integer compare; lower numbers are more severe.
  std::atomic<int> threshold{static_cast<int>(LogLevel::Info)};
  bool echo = false;
  FILE* file = nullptr;
  std::string path;  // what reopen() opens; empty once closed
};

LogState& state() {
  // A function-local static, so it is created on first use and no log call depends on the order in
  // which globals are initialised.
  static LogState instance;
  return instance;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN ";
    case LogLevel::Info:
      return "INFO ";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "?????";
}

}  // namespace

void open(const std::string& path, LogLevel threshold, bool echo) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.threshold = static_cast<int>(threshold);
  s.echo = echo;
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  // A failed open leaves file null but the path is still recorded below, so a later reopen tries
  // it again.
  if (!path.empty()) s.file = openAppendOwnerOnly(path);
  s.path = path;
}

void close() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path.clear();
}

bool reopen() {
  LogState& s = state();
  // Under the line mutex, so no line is split between the files or written to neither.
  std::lock_guard lock(s.mutex);
  if (s.path.empty()) return false;
  FILE* fresh = openAppendOwnerOnly(s.path);
  if (fresh == nullptr) return false;
  if (s.file != nullptr) std::fclose(s.file);
  s.file = fresh;
  return true;
}

LogLevel threshold() {
  return static_cast<LogLevel>(state().threshold.load());
}

bool enabled(LogLevel level) {
  // Error is 0 and Trace is 4, so with threshold Info (2) only Error, Warn and Info pass.
  return static_cast<int>(level) <= state().threshold.load();
}

void write(LogLevel level, const char* tag, std::string_view message) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  std::string line = formatLocalTime(unixTimeSeconds());
  line += " [";
  line += levelName(level);
  line += "] [";
  line += tag != nullptr ? tag : "-";
  line += "] ";
  // Messages carry names and texts from clients: none may forge an entry of its own or
  // reach the operator's terminal as a control sequence.
  line += escapeForDisplay(message, LineBreaks::Indent);
  line += '\n';
  if (s.echo) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (s.file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

void writef(LogLevel level, const char* tag, const char* format, ...) {
  if (!enabled(level)) return;
  va_list args;
  va_start(args, format);
  const std::string message = formatTextV(format, args);
  va_end(args);
  write(level, tag, message);
}

}  // namespace sondaline::Log
