#include <fcntl.h>
#include <unistd.h>

#include "base/owner_only_file.h"

namespace sondaline {

bool createOwnerOnlyFile(const std::string& path) {
  // O_EXCL: never adopt or truncate a file (or symlink) that is already there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::FILE* openAppendOwnerOnly(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

}  // namespace sondaline
