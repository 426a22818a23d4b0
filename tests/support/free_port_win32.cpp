#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/support/free_port.h"

namespace sondaline::test {

uint16_t freeUdpPort() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  uint16_t port = 0;
  const SOCKET handle = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (handle != INVALID_SOCKET) {
    // Like the server's socket: dual-stack. An IPv6-only probe could find a port free
    // whose IPv4 side is taken.
    int off = 0;
    setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    int length = sizeof address;
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin6_port);
    }
    closesocket(handle);
  }
  WSACleanup();
  return port;
}

}  // namespace sondaline::test
