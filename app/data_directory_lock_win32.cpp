#include <windows.h>

#include <iterator>
#include <string>
#include <string_view>

#include "app/data_directory_lock.h"
#include "base/wide_text_win32.h"

namespace sondaline {

namespace {

std::string systemMessage(DWORD code) {
  wchar_t buffer[256] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buffer, static_cast<DWORD>(std::size(buffer) - 1), nullptr);
  std::string message = length > 0 ? fromWide(std::wstring_view(buffer, length)) : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message + " (" + std::to_string(code) + ")";
}

HANDLE asHandle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace

DataDirectoryLock::~DataDirectoryLock() {
  release();
}

LockOutcome DataDirectoryLock::acquire(const std::string& dataDir, std::string& error) {
  if (held()) return LockOutcome::Locked;
  const std::string path = dataDir + kDataDirectoryLockFile;
  // No sharing: while this handle is open no other process can open the file at all.
  // Not inheritable (no security attributes), so a process started for an update does
  // not keep it. The file inherits the data directory's owner-only access list.
  const HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      return LockOutcome::InUse;
    }
    error = path + ": " + systemMessage(code);
    return LockOutcome::Failed;
  }
  // Also a byte-range lock, for a file system that does not enforce the sharing mode.
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &whole)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION) {
      return LockOutcome::InUse;
    }
    error = path + ": " + systemMessage(code);
    return LockOutcome::Failed;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return LockOutcome::Locked;
}

void DataDirectoryLock::release() {
  if (!held()) return;
  // Closing the handle ends the lock and the no-sharing open.
  CloseHandle(asHandle(handle_));
  handle_ = kNone;
}

}  // namespace sondaline
