#include "app/data_directory.h"

#include <sys/stat.h>

#include <cerrno>

namespace sondaline {

namespace {

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// EEXIST also covers a file in the way; the final isDirectory check catches that.
bool makeOne(const std::string& path) {
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool createDataDirectory(const std::string& path) {
  if (path.empty()) return true;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;  // "a//b": the prefix was made already
    if (!makeOne(path.substr(0, slash))) return false;
  }
  if (path.back() != '/' && !makeOne(path)) return false;
  return isDirectory(path);
}

}  // namespace sondaline
