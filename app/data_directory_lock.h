#pragma once

#include <cstdint>
#include <string>

namespace sondaline {

// The file in the data directory whose lock marks the directory as in use.
inline constexpr const char* kDataDirectoryLockFile = "sondalined.lock";

// What DataDirectoryLock::acquire found.
enum class LockOutcome {
  Locked,  // this process holds the lock now
  InUse,   // another process holds it: another server uses the directory
  Failed,  // the lock file cannot be opened or locked; `error` says why
};

// An exclusive lock on kDataDirectoryLockFile in a data directory, held while a server
// uses the directory, so two servers never share one database. The operating system
// releases it when the process ends, however it ends: a crash never leaves the
// directory locked. The file stays behind, empty; only the lock counts. The lock is not
// passed on to programs this process starts or becomes.
class DataDirectoryLock {
 public:
  DataDirectoryLock() = default;
  // Releases the lock if held.
  ~DataDirectoryLock();
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;

  // Takes the lock without waiting. `dataDir` is empty (the current directory) or ends
  // with a separator. Locked at once if this object already holds it. On Failed,
  // `error` holds the system's reason.
  [[nodiscard]] LockOutcome acquire(const std::string& dataDir, std::string& error);
  // Gives the lock up (and closes the file); nothing if not held.
  void release();
  [[nodiscard]] bool held() const { return handle_ != kNone; }

 private:
  // A file descriptor on POSIX, a HANDLE on Windows.
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  Handle handle_ = kNone;
};

}  // namespace sondaline
