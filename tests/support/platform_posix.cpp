#include <sys/stat.h>

#include "tests/support/platform.h"

namespace sondaline::test {

bool underWine() {
  return false;
}

bool isOwnerOnly(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  const unsigned expected = S_ISDIR(info.st_mode) ? 0700u : 0600u;
  return (info.st_mode & 0777) == expected;
}

}  // namespace sondaline::test
