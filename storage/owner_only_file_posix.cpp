#include "storage/owner_only_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace sondaline {

bool createOwnerOnlyFile(const std::string& path) {
  // O_EXCL: never adopt or truncate a file (or symlink) that is already there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

}  // namespace sondaline
