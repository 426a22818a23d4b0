#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.h"
#include "control/control_channel.h"

namespace sondaline {

namespace {

constexpr const char* kSocketName = "sondalined.sock";
// Replies waiting for a slow reader; past this no further line of that client runs
// until it has read them.
constexpr size_t kOutputLimit = 65536;
// Connections beyond this wait in the listen queue.
constexpr size_t kMaxPeers = 32;
constexpr std::chrono::milliseconds kBusyPause{100};

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// True when a process accepts connections at `path`.
bool someoneListens(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// The server's own user, or root, which can reach the socket anyway.
bool mayAttach(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  if (peer.uid == ::geteuid() || peer.uid == 0) return true;
  Log::writef(LogLevel::Warn, "server", "refused a console connection from user id %u",
              static_cast<unsigned>(peer.uid));
  return false;
}

struct Peer {
  int fd = -1;
  LineSplitter input;
  std::string output;
  bool inputEnded = false;  // the client sent all it will; answer its lines, then close
  bool broken = false;      // nothing can reach the client any more
};

}  // namespace

std::string controlAddress(const std::string& dataDir) {
  return dataDir + kSocketName;
}

struct ControlChannel::Impl {
  ControlDispatch dispatch;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::vector<Peer> peers;
  std::thread worker;

  ~Impl() {
    for (const int fd : {listenFd, wakeRead, wakeWrite}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void run();
  void accept();
  // Runs the client's complete lines and sends the replies as far as it takes them.
  // False when the connection is finished or broken.
  bool serve(Peer& peer);
  // False when the connection broke.
  static bool flush(Peer& peer);
  // Reads what the client sent. False when the connection broke.
  static bool receive(Peer& peer);
  void removeSocketFile() const;
};

bool ControlChannel::Impl::flush(Peer& peer) {
  while (!peer.output.empty()) {
    const ssize_t sent =
        ::send(peer.fd, peer.output.data(), peer.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      peer.output.erase(0, static_cast<size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

bool ControlChannel::Impl::receive(Peer& peer) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      peer.input.feed(std::string_view(chunk, static_cast<size_t>(got)));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The end of its input: a line cut off here never runs.
    peer.inputEnded = true;
    peer.broken = got < 0;
    return !peer.broken;
  }
}

bool ControlChannel::Impl::serve(Peer& peer) {
  if (peer.broken) return false;
  for (;;) {
    bool ran = false;
    while (peer.output.size() < kOutputLimit) {
      const std::optional<LineSplitter::Event> event = peer.input.next();
      if (!event) break;
      peer.output += frameReply(event->tooLong ? lineTooLongReply() : dispatch(event->line));
      ran = true;
    }
    if (!flush(peer)) return false;
    if (!ran || !peer.output.empty()) break;
  }
  return !(peer.inputEnded && peer.output.empty());
}

void ControlChannel::Impl::accept() {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: the connection stays queued; pause rather than spin on it.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kBusyPause);
      return;
    }
    if (!mayAttach(fd)) {
      const std::string refusal =
          frameReply({false, "only the user running the server may use its console"});
      (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    Peer peer;
    peer.fd = fd;
    peers.push_back(std::move(peer));
    if (peers.size() >= kMaxPeers) return;
  }
}

void ControlChannel::Impl::run() {
  std::vector<pollfd> waits;
  for (;;) {
    // Lines already received run first; finished or broken connections go.
    for (auto it = peers.begin(); it != peers.end();) {
      if (serve(*it)) {
        ++it;
      } else {
        ::close(it->fd);
        it = peers.erase(it);
      }
    }

    waits.clear();
    waits.push_back({wakeRead, POLLIN, 0});
    waits.push_back({listenFd, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
    for (const Peer& peer : peers) {
      // Nothing more is read from a client until it took its replies.
      const short events = !peer.output.empty() ? POLLOUT : (peer.inputEnded ? 0 : POLLIN);
      waits.push_back({peer.fd, events, 0});
    }
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log::writef(LogLevel::Error, "server", "console channel wait failed: %s",
                  std::strerror(errno));
      break;
    }
    if (waits[0].revents != 0) break;  // stop()
    for (size_t i = 0; i < peers.size(); ++i) {
      const short revents = waits[i + 2].revents;
      if (revents == 0) continue;
      Peer& peer = peers[i];
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && peer.output.empty() &&
          !peer.inputEnded) {
        (void)receive(peer);  // a broken connection is let go by serve()
      }
    }
    if ((waits[1].revents & POLLIN) != 0) accept();
  }

  // Stopping: what was answered goes out if the client takes it now.
  for (Peer& peer : peers) {
    (void)flush(peer);
    ::close(peer.fd);
  }
  peers.clear();
}

void ControlChannel::Impl::removeSocketFile() const {
  // Only our own: a newer server may have taken the name since.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
    ::unlink(path.c_str());
  }
}

ControlChannel::ControlChannel() = default;

ControlChannel::~ControlChannel() {
  stop();
}

bool ControlChannel::start(const std::string& dataDir, ControlDispatch dispatch,
                           std::string& error) {
  stop();
  auto impl = std::make_unique<Impl>();
  impl->dispatch = std::move(dispatch);
  impl->path = controlAddress(dataDir);
  // Made under a private name, restricted, then moved in place: the socket is never
  // reachable with looser permissions.
  const std::string staging = impl->path + "." + std::to_string(::getpid());
  sockaddr_un finalAddress{};
  sockaddr_un stagingAddress{};
  if (!fillAddress(impl->path, finalAddress) || !fillAddress(staging, stagingAddress)) {
    error = "the console socket path is too long: " + impl->path;
    return false;
  }
  struct stat existing {};
  if (::lstat(impl->path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = impl->path + " exists and is not a socket";
      return false;
    }
    if (someoneListens(finalAddress)) {
      error = "another process serves the console at " + impl->path;
      return false;
    }
  }

  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listenFd < 0) {
    error = std::string("cannot make the console socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(staging.c_str());
  const auto* address = reinterpret_cast<const sockaddr*>(&stagingAddress);
  if (::bind(impl->listenFd, address, sizeof stagingAddress) != 0 ||
      ::chmod(staging.c_str(), 0600) != 0 || ::listen(impl->listenFd, 16) != 0 ||
      ::rename(staging.c_str(), impl->path.c_str()) != 0) {
    error = "cannot open the console socket " + impl->path + ": " + std::strerror(errno);
    ::unlink(staging.c_str());
    return false;
  }
  struct stat made {};
  if (::lstat(impl->path.c_str(), &made) == 0) {
    impl->device = made.st_dev;
    impl->inode = made.st_ino;
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot start the console channel: ") + std::strerror(errno);
    impl->removeSocketFile();
    return false;
  }
  impl->wakeRead = wake[0];
  impl->wakeWrite = wake[1];
  impl->worker = std::thread([raw = impl.get()] { raw->run(); });
  impl_ = std::move(impl);
  return true;
}

void ControlChannel::stop() {
  if (!impl_) return;
  // The pipe is empty until now, so the one byte fits.
  const char quit = 'q';
  while (::write(impl_->wakeWrite, &quit, 1) < 0 && errno == EINTR) {
  }
  impl_->worker.join();
  impl_->removeSocketFile();
  impl_.reset();
}

}  // namespace sondaline
