// Every socket call of the process lives here. The batch calls (recvmmsg, sendmmsg) are
// Linux ones; other systems would need a loop like the Windows file's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/udp_socket.h"

namespace sondaline {

namespace {

std::atomic<int32_t> netUsers{0};

constexpr int kBufferBytes = 1'048'576;

// Datagrams per recvmmsg or sendmmsg call; their headers live on the stack.
constexpr size_t kBatchChunk = 128;
constexpr size_t kFirstReceiveChunk = 8;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// strerror_r comes in a GNU and an XSI flavour; both end up as a message here.
[[maybe_unused]] const char* messageOf(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* messageOf(const char* result, const char*) {
  return result;
}

std::string errorText(int code) {
  char buffer[256] = {};
  std::string message = messageOf(strerror_r(code, buffer, sizeof(buffer)), buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message + " (" + std::to_string(code) + ")";
}

// ICMP reports of an earlier send (and a datagram too long for the buffer) are not
// errors of this socket: the caller just sees nothing to read.
bool isTransient(int code) {
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case EMSGSIZE:
    case ENETRESET:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool isAnyAddress(std::string_view text) {
  return text.empty() || text == "0.0.0.0" || text == "::";
}

void setOption(int handle, int level, int name, int value) {
  (void)setsockopt(handle, level, name, &value, sizeof(value));
}

int fd(uintptr_t handle) {
  return static_cast<int>(static_cast<intptr_t>(handle));
}

}  // namespace

bool netStart() {
  // POSIX sockets need no library start; the count is kept so start and stop pair up
  // the same way on every platform.
  netUsers.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void netStop() {
  netUsers.fetch_sub(1, std::memory_order_acq_rel);
}

std::string socketErrorText() {
  return errorText(errno);
}

std::optional<Endpoint> resolveEndpoint(std::string_view host, uint16_t port) {
  const NetReference net;
  const std::string hostText(host);
  const std::string portText = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_V4MAPPED | AI_ALL;
  addrinfo* list = nullptr;
  if (getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list) freeaddrinfo(list);
    list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = 0;
    if (getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list) != 0) list = nullptr;
  }
  if (list == nullptr) return std::nullopt;

  const addrinfo* chosen = list;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET6) {
      chosen = entry;
      break;
    }
  }
  std::optional<Endpoint> result;
  if (chosen->ai_addr != nullptr && chosen->ai_addrlen > 0 &&
      chosen->ai_addrlen <= sizeof(Endpoint{}.address)) {
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), chosen->ai_addr, chosen->ai_addrlen);
    endpoint.length = static_cast<int32_t>(chosen->ai_addrlen);
    result = endpoint;
  }
  freeaddrinfo(list);
  return result;
}

UdpSocket::~UdpSocket() {
  close();
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(other.handle_), lastError_(std::move(other.lastError_)) {
  other.handle_ = kNoHandle;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    lastError_ = std::move(other.lastError_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

bool UdpSocket::open(std::string_view bindText, uint16_t port) {
  close();
  const NetReference net;

#ifdef SOCK_CLOEXEC
  const int created = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
#else
  const int created = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
#endif
  if (created < 0) {
    lastError_ = "socket(): " + socketErrorText();
    return false;
  }
  handle_ = static_cast<Handle>(created);
  // Not inherited by a restarted process.
  (void)fcntl(created, F_SETFD, fcntl(created, F_GETFD) | FD_CLOEXEC);
  (void)fcntl(created, F_SETFL, fcntl(created, F_GETFL) | O_NONBLOCK);
  setOption(created, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  setOption(created, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
  setOption(created, SOL_SOCKET, SO_SNDBUF, kBufferBytes);

  Endpoint local;
  if (isAnyAddress(bindText)) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    std::memcpy(local.address.data(), &any, sizeof(any));
    local.length = sizeof(any);
  } else {
    const std::optional<Endpoint> resolved = resolveEndpoint(bindText, port);
    if (!resolved) {
      lastError_ = "cannot resolve bind address " + std::string(bindText);
      close();
      return false;
    }
    local = *resolved;
  }

  sockaddr_storage storage{};
  std::memcpy(&storage, local.address.data(), static_cast<size_t>(local.length));
  if (::bind(created, reinterpret_cast<const sockaddr*>(&storage),
             static_cast<socklen_t>(local.length)) != 0) {
    lastError_ = "bind(): " + socketErrorText();
    close();
    return false;
  }
  return true;
}

void UdpSocket::close() {
  if (handle_ != kNoHandle) {
    ::close(fd(handle_));
    handle_ = kNoHandle;
  }
}

int UdpSocket::receive(uint8_t* buffer, size_t capacity, Endpoint& from) {
  from = Endpoint{};
  if (handle_ == kNoHandle) return -1;

  sockaddr_storage storage{};
  iovec part{buffer, std::min<size_t>(capacity, INT_MAX)};
  msghdr message{};
  message.msg_name = &storage;
  message.msg_namelen = sizeof(storage);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(fd(handle_), &message, 0);
  if (received < 0) {
    const int code = errno;
    if (isTransient(code)) return 0;
    lastError_ = "recvfrom(): " + errorText(code);
    return -1;
  }
  // A datagram longer than the buffer arrived cut short: drop it rather than pass on
  // a truncated packet.
  if (message.msg_flags & MSG_TRUNC) return 0;

  const size_t nameLength = std::min<size_t>(message.msg_namelen, sizeof(from.address));
  std::memcpy(from.address.data(), &storage, nameLength);
  from.length = static_cast<int32_t>(nameLength);
  return static_cast<int>(received);
}

bool UdpSocket::sendTo(const Endpoint& to, std::span<const uint8_t> bytes) {
  if (handle_ == kNoHandle || !to.valid()) return false;
  sockaddr_storage storage{};
  const size_t length = std::min<size_t>(static_cast<size_t>(to.length), sizeof(storage));
  std::memcpy(&storage, to.address.data(), length);
  const ssize_t sent =
      ::sendto(fd(handle_), bytes.data(), bytes.size(), kSendFlags,
               reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length));
  return sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

int UdpSocket::receiveBatch(std::span<ReceivedDatagram> slots) {
  if (handle_ == kNoHandle) return -1;
  size_t filled = 0;
  // Datagrams mostly trickle in a few at a time: a small first chunk keeps each call's
  // setup small, and a full chunk means a burst worth the larger ones.
  size_t chunkSize = kFirstReceiveChunk;
  while (filled < slots.size()) {
    const std::span<ReceivedDatagram> chunk =
        slots.subspan(filled, std::min(chunkSize, slots.size() - filled));
    chunkSize = kBatchChunk;
    // Only the entries in use are set up.
    std::array<mmsghdr, kBatchChunk> messages;
    std::array<iovec, kBatchChunk> parts;
    for (size_t i = 0; i < chunk.size(); ++i) {
      ReceivedDatagram& slot = chunk[i];
      messages[i] = mmsghdr{};
      slot.length = 0;
      slot.from = Endpoint{};
      parts[i] = {slot.buffer.data(), std::min<size_t>(slot.buffer.size(), INT_MAX)};
      // The kernel writes the sender's address straight into the endpoint.
      messages[i].msg_hdr.msg_name = slot.from.address.data();
      messages[i].msg_hdr.msg_namelen = sizeof(slot.from.address);
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(fd(handle_), messages.data(),
                                    static_cast<unsigned int>(chunk.size()), MSG_DONTWAIT, nullptr);
    if (received < 0) {
      const int code = errno;
      if (filled > 0 || isTransient(code)) break;
      lastError_ = "recvmmsg(): " + errorText(code);
      return -1;
    }
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
      ReceivedDatagram& slot = chunk[i];
      const msghdr& header = messages[i].msg_hdr;
      // Cut short by a small buffer: dropped rather than passed on truncated.
      if (header.msg_flags & MSG_TRUNC) {
        slot.from = Endpoint{};
        continue;
      }
      slot.length = messages[i].msg_len;
      slot.from.length =
          static_cast<int32_t>(std::min<size_t>(header.msg_namelen, sizeof(slot.from.address)));
    }
    filled += static_cast<size_t>(received);
    if (static_cast<size_t>(received) < chunk.size()) break;
  }
  return static_cast<int>(filled);
}

BatchSendResult UdpSocket::sendBatch(std::span<const OutgoingDatagram> batch) {
  if (handle_ == kNoHandle) return {.refused = batch.size()};
  return sendInSteps(batch, [this](std::span<const OutgoingDatagram> front) -> SendStep {
    // Only the entries in use are set up: most batches are a few datagrams.
    std::array<mmsghdr, kBatchChunk> messages;
    std::array<iovec, kBatchChunk> parts;
    size_t count = 0;
    // Up to the first datagram without an address, which is refused on its own.
    for (; count < std::min(front.size(), kBatchChunk) && front[count].to.valid(); ++count) {
      const OutgoingDatagram& datagram = front[count];
      messages[count] = mmsghdr{};
      parts[count] = {const_cast<uint8_t*>(datagram.bytes.data()), datagram.bytes.size()};
      messages[count].msg_hdr.msg_name = const_cast<uint8_t*>(datagram.to.address.data());
      messages[count].msg_hdr.msg_namelen = static_cast<socklen_t>(
          std::min<size_t>(static_cast<size_t>(datagram.to.length), sizeof(sockaddr_storage)));
      messages[count].msg_hdr.msg_iov = &parts[count];
      messages[count].msg_hdr.msg_iovlen = 1;
    }
    if (count == 0) {
      lastError_ = "sendmmsg(): no address";
      return {.stop = SendStep::Stop::Refused};
    }
    const int sent =
        ::sendmmsg(fd(handle_), messages.data(), static_cast<unsigned int>(count), kSendFlags);
    if (sent > 0) return {.sent = static_cast<size_t>(sent)};
    // sendmmsg reports the error of the first datagram it could not send.
    const int code = errno;
    if (sent == 0 || code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) {
      return {.stop = SendStep::Stop::WouldBlock};
    }
    if (code == EINTR) return {.stop = SendStep::Stop::Interrupted};
    lastError_ = "sendmmsg(): " + errorText(code);
    return {.stop = SendStep::Stop::Refused};
  });
}

bool UdpSocket::waitReadable(int timeoutMs) {
  if (handle_ == kNoHandle) return false;
  pollfd entry{};
  entry.fd = fd(handle_);
  entry.events = POLLIN;
  return ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs) > 0;
}

uint16_t UdpSocket::localPort() const {
  if (handle_ == kNoHandle) return 0;
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd(handle_), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  Endpoint local;
  std::memcpy(local.address.data(), &storage, std::min<size_t>(length, sizeof(local.address)));
  local.length = static_cast<int32_t>(std::min<size_t>(length, sizeof(local.address)));
  return local.port();
}

}  // namespace sondaline
