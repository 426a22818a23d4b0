/*
 * Finds a UDP port by binding an IPv6 socket to port 0, reading back the port the system chose and
 * closing the socket again; any failure gives 0.
 */
#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sondaline::test {

uint16_t freeUdpPort() {
  // The server binds a dual-stack IPv6 socket; ask the same family.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    // Binding to port 0 lets the system choose; getsockname reports which port it took, in network
    // byte order.
    port = ntohs(address.sin6_port);
  }
  ::close(fd);
  // Closing releases the port, so nothing holds it until the caller binds it.
  return port;
}

}  // namespace sondaline::test
