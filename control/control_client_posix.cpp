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
  ReplyReader replies;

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
  const std::string path = controlAddress(dataDir);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "the console socket path is too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0 ||
      ::connect(impl->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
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

bool ControlClient::exchange(std::string_view line, ReceivedReply& reply, std::string& error) {
  if (!impl_) {
    error = "not connected";
    return false;
  }
  if (line.find('\n') != std::string_view::npos) {
    error = "a console line cannot hold a line break";
    return false;
  }
  std::string out(line);
  out += '\n';
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(impl_->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A refusal may be waiting to be read; it says more than the broken pipe.
      break;
    }
    sent += static_cast<size_t>(n);
  }
  for (;;) {
    switch (impl_->replies.next(reply)) {
      case ReplyReader::Status::Reply:
        return true;
      case ReplyReader::Status::Malformed:
        error = "the console sent something that is not a reply";
        return false;
      case ReplyReader::Status::Incomplete:
        break;
    }
    char chunk[4096];
    const ssize_t got = ::recv(impl_->fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got == 0 ? "the server closed the console"
                       : std::string("console connection failed: ") + std::strerror(errno);
      return false;
    }
    impl_->replies.feed(std::string_view(chunk, static_cast<size_t>(got)));
  }
}

}  // namespace sondaline
