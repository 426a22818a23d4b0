/*
 * POSIX half of ControlClient: connect opens a Unix stream socket at controlAddress(dataDir) and
 * keeps its descriptor in Impl, which closes it on destruction; sendBytes and receiveBytes then
 * loop over send and recv for exchange. connect first drops any earlier connection and reply
 * buffer, so a failed reconnect leaves the client unconnected.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/control_channel.h"
#include "control/control_client.h"

namespace sondaline {

struct ControlClient::Impl {
  int fd = -1;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

ControlClient::ControlClient() = default;
ControlClient::~ControlClient() = default;
ControlClient::ControlClient(ControlClient&&) noexcept = default;
ControlClient& ControlClient::operator=(ControlClient&&) noexcept = default;

bool ControlClient::connect(const std::string& dataDir, std::string& error) {
  impl_.reset();
  replies_ = ReplyReader{};
  const std::string path = controlAddress(dataDir);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, which address{} already supplies, so a path as
  // long as the array is refused.
  if (path.size() >= sizeof address.sun_path) {
    error = "the console socket path is too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0 ||
      ::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is captured first, before building the message can touch it.
    const int failure = errno;
    error = "cannot reach the console at " + path + ": " + std::strerror(failure);
    if (failure == ENOENT || failure == ECONNREFUSED) {
      error += " (is sondalined running with this data directory?)";
    }
    return false;
  }
  impl_ = std::move(impl);
  return true;
}

void ControlClient::sendBytes(std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the failed send then just
    // ends the loop.
    const ssize_t n = ::send(impl_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

bool ControlClient::receiveBytes(std::string& bytes, std::string& error) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(impl_->fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got == 0 ? "the server closed the console"
                       : std::string("console connection failed: ") + std::strerror(errno);
      return false;
    }
    bytes.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

}  // namespace sondaline
