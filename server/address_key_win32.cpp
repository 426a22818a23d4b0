/*
 * Builds the per-address limit key from a Winsock address copied into a zeroed sockaddr_storage:
 * IPv4 becomes ::ffff:a.b.c.d, a mapped IPv6 address stays whole, and other IPv6 keeps its /64.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "server/address_key.h"

namespace sondaline {

std::optional<AddressKey> addressKeyOf(const Endpoint& endpoint) {
  // A negative length reads as 0, which leaves the storage zeroed so that neither family matches.
  const auto size = static_cast<size_t>(std::max<int32_t>(endpoint.length, 0));
  sockaddr_storage storage{};
  std::memcpy(&storage, endpoint.address.data(), std::min(size, sizeof(storage)));
  AddressKey key;
  // The size check refuses a truncated address.
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof(v4));
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &v4.sin_addr, 4);
    return key;
  }
  if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof(v6));
    const uint8_t* address = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::memcpy(key.bytes.data(), address, 16);
    } else {
      std::memcpy(key.bytes.data(), address, 8);
    }
    return key;
  }
  return std::nullopt;
}

}  // namespace sondaline
