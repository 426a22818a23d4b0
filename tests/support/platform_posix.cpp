/*
 * POSIX side of the platform helpers: Wine never applies, owner-only checks compare permission
 * bits with stat, and running as another user forks a child that drops to uid and gid 65534 and
 * reports the body's result as the child's exit status.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/platform.h"

namespace sondaline::test {

bool underWine() {
  return false;
}

bool isOwnerOnly(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Only the 0777 permission bits are compared: a file with mode 0640 gives 0640 != 0600 and
  // fails, and a directory must be exactly 0700.
  const unsigned expected = S_ISDIR(info.st_mode) ? 0700u : 0600u;
  return (info.st_mode & 0777) == expected;
}

std::optional<int> runAsAnotherUser(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // The group is changed first because after setuid a non-root process can no longer change it;
    // either failure exits with 255.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
    ::_exit(body() & 0xff);
  }
  int status = 0;
  // Retries a wait interrupted by a signal; any other error gives nothing.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A child ended by a signal gives nothing rather than an exit code.
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

}  // namespace sondaline::test
