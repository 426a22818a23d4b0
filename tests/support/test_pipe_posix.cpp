/*
 * Makes TestPipe from a POSIX pipe, storing both descriptors as integers. closeWriter closes the
 * write end and marks it -1, so repeated calls and later writes are harmless; the destructor also
 * closes the read end.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/test_pipe.h"

namespace sondaline::test {

TestPipe::TestPipe() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  read_ = fds[0];
  write_ = fds[1];
}

TestPipe::~TestPipe() {
  closeWriter();
  ::close(static_cast<int>(read_));
}

bool TestPipe::write(std::string_view text) {
  while (!text.empty()) {
    if (write_ < 0) return false;
    const ssize_t written = ::write(static_cast<int>(write_), text.data(), text.size());
    // A write interrupted by a signal before any byte went through is retried rather than reported
    // as failure.
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin forever.
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void TestPipe::closeWriter() {
  if (write_ >= 0) ::close(static_cast<int>(write_));
  write_ = -1;
}

}  // namespace sondaline::test
