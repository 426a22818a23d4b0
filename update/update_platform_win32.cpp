#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/command_line.h"
#include "base/wide_text_win32.h"
#include "update/update_platform.h"

namespace sondaline {

namespace {

bool writeAll(HANDLE file, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

// True when standard input is a console window rather than a pipe or a file.
bool runsInConsole() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  return input != nullptr && input != INVALID_HANDLE_VALUE && GetFileType(input) == FILE_TYPE_CHAR;
}

}  // namespace

bool writeExecutableFile(const std::string& path, std::span<const uint8_t> bytes) {
  const std::wstring wide = toWide(path);
  // A fresh file, so a stale one with other owners or permissions is never written through.
  if (!DeleteFileW(wide.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(file, bytes) && FlushFileBuffers(file);
  if (!CloseHandle(file)) ok = false;
  // A cut-short build must never be swapped in.
  if (!ok) DeleteFileW(wide.c_str());
  return ok;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  // A running program's file may be renamed, though not deleted.
  return MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void removeFileQuietly(const std::string& path) {
  DeleteFileW(toWide(path).c_str());
}

// Windows cannot replace a process image: start the new build as a new process and
// end this one. At a console the new build gets a console window of its own, since
// this one goes back to the shell; with redirected streams (a pipe, a file, a service
// wrapper) it gets this process's standard handles, so its output goes where ours went.
void replaceProcess(const std::string& path, const std::vector<std::string>& arguments) {
  std::wstring commandLine = toWide(buildCommandLine(path, arguments));
  std::fflush(stdout);
  std::fflush(stderr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  BOOL inheritHandles = FALSE;
  if (runsInConsole()) {
    flags |= CREATE_NEW_CONSOLE;
  } else {
    const HANDLE streams[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                              GetStdHandle(STD_ERROR_HANDLE)};
    for (const HANDLE stream : streams) {
      if (stream != nullptr && stream != INVALID_HANDLE_VALUE) {
        SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      }
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams[0];
    startup.hStdOutput = streams[1];
    startup.hStdError = streams[2];
    inheritHandles = TRUE;
  }
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles, flags, nullptr,
                      nullptr, &startup, &started)) {
    return;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  std::exit(0);
}

}  // namespace sondaline
