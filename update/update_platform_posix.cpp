#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "update/update_platform.h"

namespace sondaline {
namespace {

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool writeExecutableFile(const std::string& path, std::span<const uint8_t> bytes) {
  // A fresh file, so a stale one with other owners, modes or links is never written through.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  // The umask may have taken bits the build needs.
  bool ok = ::fchmod(fd, 0755) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  // A cut-short build must never be swapped in.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void removeFileQuietly(const std::string& path) {
  ::unlink(path.c_str());
}

void replaceProcess(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Buffered output would vanish with the old image.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(path.c_str(), argv.data());
}

}  // namespace sondaline
