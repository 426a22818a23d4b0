/*
 * Implements LocalStream over a Unix stream socket, with one descriptor used for blocking sends
 * and for receives limited by a per-call receive timeout. connected() reports only whether the
 * constructor's connect succeeded, and close() ends the descriptor for good. The free helpers
 * check a path with lstat and create a bound but unlistened socket file.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/support/local_stream.h"

namespace sondaline::test {

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes, so the zero-filled address always keeps a
  // terminating NUL; a longer path is cut short.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

}  // namespace

struct LocalStream::Impl {
  int fd = -1;
  bool connected = false;
};

LocalStream::LocalStream(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un target = addressOf(address);
  // Stays false when either socket or connect fails; a descriptor that opened but did not connect
  // is still closed by close().
  impl_->connected =
      impl_->fd >= 0 &&
      ::connect(impl_->fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

LocalStream::~LocalStream() {
  close();
}

bool LocalStream::connected() const {
  return impl_->connected;
}

bool LocalStream::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone away show up as an error here instead of SIGPIPE
    // ending the process.
    const ssize_t sent = ::send(impl_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A zero-byte send counts as failure as well, so the loop cannot spin without progress.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::optional<std::string> LocalStream::receive(std::chrono::milliseconds wait) {
  // Splits the wait into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  timeval limit{static_cast<time_t>(wait.count() / 1000),
                static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char chunk[4096];
  const ssize_t got = ::recv(impl_->fd, chunk, sizeof chunk, 0);
  if (got > 0) return std::string(chunk, static_cast<size_t>(got));
  // A receive timeout shows as EAGAIN or EWOULDBLOCK and gives an empty string; recv returning 0
  // means the other side closed and falls through to nullopt.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::string();
  return std::nullopt;
}

bool LocalStream::finishSending() {
  return ::shutdown(impl_->fd, SHUT_WR) == 0;
}

void LocalStream::close() {
  // Resetting to -1 makes a second close, such as the destructor's after an explicit one, do
  // nothing.
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
}

bool localAddressExists(const std::string& address) {
  struct stat info {};
  // lstat does not follow links, so a socket file, a symlink or any other entry counts as present.
  return ::lstat(address.c_str(), &info) == 0;
}

bool leaveStaleSocket(const std::string& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un target = addressOf(address);
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  // The socket is closed without unlinking its path, which leaves the file with nobody listening.
  if (fd >= 0) ::close(fd);
  return bound;
}

}  // namespace sondaline::test
