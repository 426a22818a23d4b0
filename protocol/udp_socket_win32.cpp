// Every socket call of the process lives here (Winsock 2).
// Winsock first: windows.h would otherwise pull in the old socket header.
#include <winsock2.h>

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "base/wide_text_win32.h"
#include "protocol/udp_socket.h"

#ifndef SIO_UDP_CONNRESET
// open passes this code to WSAIoctl; it is defined here only when the included headers do not
// provide it.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace sondaline {

namespace {

// How many holders keep Winsock started: each open socket holds one from open until close, and
// each NetReference holds one while it lives. WSACleanup runs only when the count drops from 1 to
// 0.
std::atomic<int32_t> netUsers{0};

// Requested size of both the receive and send buffers; setOption ignores failure, so the system
// may keep its own size.
constexpr int kBufferBytes = 1'048'576;

// Builds "message (code)" from the system's text for the code. One character of the buffer is kept
// back for the terminator.
std::string errorText(int code) {
  wchar_t buffer[256] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), 0, buffer,
                                      static_cast<DWORD>(std::size(buffer) - 1), nullptr);
  // A length of 0 means the system has no message for the code. System messages end in a line
  // break, which the loop below strips.
  std::string message = length > 0 ? fromWide(std::wstring_view(buffer, length)) : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message + " (" + std::to_string(code) + ")";
}

// Nothing to read, a datagram longer than the buffer, or an ICMP report of an earlier
// send: not errors of this socket.
bool isTransient(int code) {
  // receive turns these codes into a return of 0; receiveBatch stops at them. receiveBatch handles
  // WSAEMSGSIZE before asking here.
  switch (code) {
    case WSAEWOULDBLOCK:
    case WSAEMSGSIZE:
    case WSAENETRESET:
    case WSAECONNRESET:
    case WSAEINTR:
      return true;
    default:
      return false;
  }
}

bool isAnyAddress(std::string_view text) {
  return text.empty() || text == "0.0.0.0" || text == "::";
}

void setOption(SOCKET handle, int level, int name, int value) {
  (void)setsockopt(handle, level, name, reinterpret_cast<const char*>(&value), sizeof(value));
}

SOCKET socketOf(uintptr_t handle) {
  return static_cast<SOCKET>(handle);
}

}  // namespace

// When the count is already above 0, the caller joins by incrementing it, with no Winsock call.
// Only a count of 0 leads to WSAStartup.
bool netStart() {
  // Only the first user starts Winsock; a failed start is not counted.
  int32_t users = netUsers.load(std::memory_order_acquire);
  for (;;) {
    if (users > 0) {
      // compare_exchange_weak can fail because another thread changed the count, or for no reason.
      // On failure `users` holds the current value, and the loop decides again between joining and
      // starting.
      if (netUsers.compare_exchange_weak(users, users + 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    WSADATA data{};
    // A failed start returns false with the count unchanged; NetReference then skips netStop, so
    // the pairs stay balanced.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    // WSAStartup counts its own callers, so a racing second start is harmless.
    netUsers.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
}

void netStop() {
  // fetch_sub returns the value before the decrement, so a 1 means this caller was the last
  // holder.
  if (netUsers.fetch_sub(1, std::memory_order_acq_rel) == 1) WSACleanup();
}

std::string socketErrorText() {
  return errorText(WSAGetLastError());
}

// First asks for IPv6 with IPv4-mapped results (AI_V4MAPPED | AI_ALL), so an IPv4-only host still
// comes back as an address the dual-stack socket can use. If nothing comes back, it asks again for
// any family. The first IPv6 entry is preferred; otherwise the first entry is used. The
// NetReference keeps Winsock started during the lookups.
std::optional<Endpoint> resolveEndpoint(std::string_view host, uint16_t port) {
  const NetReference net;
  const std::wstring hostText = toWide(host);
  const std::wstring portText = std::to_wstring(port);

  ADDRINFOW hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_V4MAPPED | AI_ALL;
  ADDRINFOW* list = nullptr;
  if (GetAddrInfoW(hostText.c_str(), portText.c_str(), &hints, &list) != 0 || list == nullptr) {
    // A failed lookup may still have filled the list; it is freed before the second lookup reuses
    // the pointer.
    if (list) FreeAddrInfoW(list);
    list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = 0;
    if (GetAddrInfoW(hostText.c_str(), portText.c_str(), &hints, &list) != 0) list = nullptr;
  }
  if (list == nullptr) return std::nullopt;

  const ADDRINFOW* chosen = list;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET6) {
      chosen = entry;
      break;
    }
  }
  std::optional<Endpoint> result;
  // An address that is empty or too long for Endpoint::address gives nullopt. The list is still
  // freed on that path.
  if (chosen->ai_addr != nullptr && chosen->ai_addrlen > 0 &&
      chosen->ai_addrlen <= sizeof(Endpoint{}.address)) {
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), chosen->ai_addr, chosen->ai_addrlen);
    endpoint.length = static_cast<int32_t>(chosen->ai_addrlen);
    result = endpoint;
  }
  FreeAddrInfoW(list);
  return result;
}

UdpSocket::~UdpSocket() {
  close();
}

// `other` is left closed, so its destructor neither closes the handle nor calls netStop; the
// Winsock reference moves along with the handle.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(other.handle_), lastError_(std::move(other.lastError_)) {
  other.handle_ = kNoHandle;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without the self-check, close() would shut the very handle about to be kept.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    lastError_ = std::move(other.lastError_);
    other.handle_ = kNoHandle;
  }
  return *this;
}

bool UdpSocket::open(std::string_view bindText, uint16_t port) {
  // Closing first releases any previous handle and its Winsock reference before this call takes
  // new ones.
  close();
  // An open socket holds its own reference: the last WSACleanup would close it.
  if (!netStart()) {
    lastError_ = "socket(): " + socketErrorText();
    return false;
  }

  // Not inheritable: a restarted process must not hold the port.
  const SOCKET created =
      WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (created == INVALID_SOCKET) {
    lastError_ = "socket(): " + socketErrorText();
    // handle_ is not set yet, so close() would not release the reference taken above; it is
    // released here directly.
    netStop();
    return false;
  }
  // From here on, every failure path calls close(), which releases both the handle and the
  // reference.
  handle_ = static_cast<Handle>(created);
  // Windows sockets are IPv6-only unless told otherwise.
  setOption(created, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  setOption(created, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
  setOption(created, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
  // A nonzero FIONBIO value makes calls return WSAEWOULDBLOCK instead of waiting. isTransient
  // turns that into "nothing waiting".
  u_long nonBlocking = 1;
  (void)ioctlsocket(created, FIONBIO, &nonBlocking);
  // Otherwise an ICMP port-unreachable for an earlier send fails later receives.
  BOOL reportResets = FALSE;
  DWORD returned = 0;
  (void)WSAIoctl(created, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0,
                 &returned, nullptr, nullptr);

  Endpoint local;
  // The wildcard needs no lookup: in6addr_any with IPV6_V6ONLY off also takes IPv4 peers. The port
  // goes in network order, so port 0 still asks for a free port.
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
  // local.length is at most the size of Endpoint::address, because both the wildcard path and
  // resolveEndpoint stay within it.
  std::memcpy(&storage, local.address.data(), static_cast<size_t>(local.length));
  if (::bind(created, reinterpret_cast<const sockaddr*>(&storage), local.length) != 0) {
    lastError_ = "bind(): " + socketErrorText();
    close();
    return false;
  }
  return true;
}

void UdpSocket::close() {
  // netStop runs only when a handle was held, so repeated close calls do not drop the count twice.
  if (handle_ != kNoHandle) {
    ::closesocket(socketOf(handle_));
    handle_ = kNoHandle;
    netStop();
  }
}

int UdpSocket::receive(uint8_t* buffer, size_t capacity, Endpoint& from) {
  // `from` is cleared first, so a return of 0 or -1 leaves no earlier sender in it.
  from = Endpoint{};
  if (handle_ == kNoHandle) return -1;

  sockaddr_storage storage{};
  int nameLength = sizeof(storage);
  const int received = ::recvfrom(socketOf(handle_), reinterpret_cast<char*>(buffer),
                                  static_cast<int>(std::min<size_t>(capacity, INT_MAX)), 0,
                                  reinterpret_cast<sockaddr*>(&storage), &nameLength);
  if (received == SOCKET_ERROR) {
    // WSAEMSGSIZE: the datagram did not fit and the rest is gone; dropped whole.
    const int code = WSAGetLastError();
    if (isTransient(code)) return 0;
    lastError_ = "recvfrom(): " + errorText(code);
    return -1;
  }
  // A negative name length counts as 0, and the length is capped at the endpoint's storage.
  const size_t length =
      std::min<size_t>(static_cast<size_t>(std::max(nameLength, 0)), sizeof(from.address));
  std::memcpy(from.address.data(), &storage, length);
  from.length = static_cast<int32_t>(length);
  return received;
}

bool UdpSocket::sendTo(const Endpoint& to, std::span<const uint8_t> bytes) {
  // Lengths above INT_MAX are refused because sendto takes an int. The result is true only when
  // every byte went out in one datagram.
  if (handle_ == kNoHandle || !to.valid() || bytes.size() > INT_MAX) return false;
  sockaddr_storage storage{};
  const size_t length = std::min<size_t>(static_cast<size_t>(to.length), sizeof(storage));
  std::memcpy(&storage, to.address.data(), length);
  const int sent = ::sendto(socketOf(handle_), reinterpret_cast<const char*>(bytes.data()),
                            static_cast<int>(bytes.size()), 0,
                            reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(length));
  return sent != SOCKET_ERROR && static_cast<size_t>(sent) == bytes.size();
}

int UdpSocket::receiveBatch(std::span<ReceivedDatagram> slots) {
  if (handle_ == kNoHandle) return -1;
  // Winsock has no batch receive: one recvfrom per slot.
  size_t filled = 0;
  // Each slot is cleared before its read. Example: with three slots, a datagram in the first and
  // WSAEWOULDBLOCK on the second returns 1; the second slot is left cleared and the third
  // untouched.
  for (ReceivedDatagram& slot : slots) {
    slot.length = 0;
    slot.from = Endpoint{};
    sockaddr_storage storage{};
    int nameLength = sizeof(storage);
    const int received = ::recvfrom(socketOf(handle_), reinterpret_cast<char*>(slot.buffer.data()),
                                    static_cast<int>(std::min<size_t>(slot.buffer.size(), INT_MAX)),
                                    0, reinterpret_cast<sockaddr*>(&storage), &nameLength);
    if (received == SOCKET_ERROR) {
      const int code = WSAGetLastError();
      // The datagram did not fit and the rest of it is gone: its slot stays empty.
      if (code == WSAEMSGSIZE) {
        // The slot counts as filled with length 0 and an empty sender, as the header's contract
        // says.
        ++filled;
        continue;
      }
      // Once something has been read, any error ends the batch without setting lastError, and the
      // count read so far is returned.
      if (filled > 0 || isTransient(code)) break;
      lastError_ = "recvfrom(): " + errorText(code);
      return -1;
    }
    const size_t length =
        std::min<size_t>(static_cast<size_t>(std::max(nameLength, 0)), sizeof(slot.from.address));
    std::memcpy(slot.from.address.data(), &storage, length);
    slot.from.length = static_cast<int32_t>(length);
    slot.length = static_cast<size_t>(received);
    ++filled;
  }
  return static_cast<int>(filled);
}

BatchSendResult UdpSocket::sendBatch(std::span<const OutgoingDatagram> batch) {
  if (handle_ == kNoHandle) return {.refused = batch.size()};
  // Winsock has no batch send: one sendto per step.
  return sendInSteps(batch, [this](std::span<const OutgoingDatagram> front) -> SendStep {
    // Each step sends only the front datagram and reports sent = 1, so sendInSteps moves on one
    // datagram at a time.
    const OutgoingDatagram& datagram = front.front();
    if (!datagram.to.valid() || datagram.bytes.size() > INT_MAX) {
      lastError_ = "sendto(): no address or too long";
      return {.stop = SendStep::Stop::Refused};
    }
    sockaddr_storage storage{};
    const size_t length =
        std::min<size_t>(static_cast<size_t>(datagram.to.length), sizeof(storage));
    std::memcpy(&storage, datagram.to.address.data(), length);
    const int sent =
        ::sendto(socketOf(handle_), reinterpret_cast<const char*>(datagram.bytes.data()),
                 static_cast<int>(datagram.bytes.size()), 0,
                 reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(length));
    if (sent != SOCKET_ERROR) return {.sent = 1};
    const int code = WSAGetLastError();
    // Winsock out of buffer space is reported like a full socket: the sending can be tried again
    // later.
    if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) return {.stop = SendStep::Stop::WouldBlock};
    if (code == WSAEINTR) return {.stop = SendStep::Stop::Interrupted};
    lastError_ = "sendto(): " + errorText(code);
    return {.stop = SendStep::Stop::Refused};
  });
}

bool UdpSocket::waitReadable(int timeoutMs) {
  if (handle_ == kNoHandle) return false;
  // A negative timeout becomes 0, which only checks readiness. Example: 1500 ms becomes a timeval
  // of 1 s and 500000 µs. Winsock's select ignores its first argument.
  const int wait = timeoutMs < 0 ? 0 : timeoutMs;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socketOf(handle_), &readable);
  timeval timeout{wait / 1000, (wait % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
}

uint16_t UdpSocket::localPort() const {
  // After open with port 0, getsockname reports the port the system picked. The address is copied
  // into an Endpoint so that port() can read it.
  if (handle_ == kNoHandle) return 0;
  sockaddr_storage storage{};
  int length = sizeof(storage);
  if (::getsockname(socketOf(handle_), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return 0;
  }
  Endpoint local;
  const size_t size = std::min<size_t>(static_cast<size_t>(length), sizeof(local.address));
  std::memcpy(local.address.data(), &storage, size);
  local.length = static_cast<int32_t>(size);
  return local.port();
}

}  // namespace sondaline
