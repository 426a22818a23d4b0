#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/data_directory_lock.h"

namespace sondaline {

DataDirectoryLock::~DataDirectoryLock() {
  release();
}

LockOutcome DataDirectoryLock::acquire(const std::string& dataDir, std::string& error) {
  if (held()) return LockOutcome::Locked;
  const std::string path = dataDir + kDataDirectoryLockFile;
  // O_CLOEXEC: a restart after an update execs in place and must find the lock free.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return LockOutcome::Failed;
  }
  // flock belongs to this open file: unlike fcntl locks, no other close in the process
  // (the database's own files) can drop it.
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int failure = errno;
    ::close(fd);
    if (failure == EWOULDBLOCK) return LockOutcome::InUse;
    error = path + ": " + std::strerror(failure);
    return LockOutcome::Failed;
  }
  handle_ = fd;
  return LockOutcome::Locked;
}

void DataDirectoryLock::release() {
  if (!held()) return;
  ::close(static_cast<int>(handle_));  // closing the only descriptor drops the lock
  handle_ = kNone;
}

}  // namespace sondaline
