#pragma once

#include <string>
#include <string_view>

namespace sondaline {

enum class LogLevel : int { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// The process-wide logger. Every line is "<local time> [LEVEL] [tag] message",
// echoed to standard output when echo is on and appended to the open file,
// each flushed at once.
namespace Log {

// Replaces the threshold, the echo flag and the file; an empty path or a failed
// open leaves the logger without a file. The file is created owner-only (0600).
void open(const std::string& path, LogLevel threshold, bool echo);
// Closes the file and forgets its path; echo and threshold stay.
void close();
// Opens the file's path again, for log rotation: after the file was moved away, later
// lines go to a new file under the old name (created 0600 if missing). Each line goes
// whole to one of the two files. When the path cannot be opened the current file stays
// in use and false is returned; also false when no path is set (none given to open, or
// closed since). A path that failed to open at first is tried again.
bool reopen();
[[nodiscard]] LogLevel threshold();
// True when a line at this level would be written; check before formatting.
[[nodiscard]] bool enabled(LogLevel level);
// Writes one entry without checking the level. A null tag prints as "-". The message
// goes through escapeForDisplay with indented line breaks (base/untrusted_text.h).
void write(LogLevel level, const char* tag, std::string_view message);
// Checks the level first and formats only when the line will be written.
void writef(LogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace Log
}  // namespace sondaline
