// What an Endpoint's socket address says: its text, port and address bytes. The same
// on every platform; only the headers that declare the types differ.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/endpoint.h"
#include "protocol/socket_headers.h"

namespace sondaline {

namespace {

// Bytes that hold the address; a corrupt length never reads past the storage.
size_t meaningfulBytes(const Endpoint& e) {
  return static_cast<size_t>(std::clamp<int32_t>(e.length, 0, sizeof(e.address)));
}

// At most sizeof(sockaddr_storage) bytes are copied into a zeroed record, so bytes the endpoint
// does not hold read as zero. Copying into a local also avoids reading the byte array through a
// sockaddr pointer.
sockaddr_storage storageOf(const Endpoint& e) {
  sockaddr_storage storage{};
  std::memcpy(&storage, e.address.data(), std::min(sizeof(storage), meaningfulBytes(e)));
  return storage;
}

// True when the address starts with ten zero bytes and then 0xFF 0xFF, the ::ffff:0:0/96 prefix a
// dual-stack socket gives IPv4 peers.
bool isIPv4Mapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

}  // namespace

std::string Endpoint::addressText() const {
  const size_t size = meaningfulBytes(*this);
  const sockaddr_storage storage = storageOf(*this);
  char text[INET6_ADDRSTRLEN] = {};
  // The size check makes a record that says IPv6 but is too short give "" instead of zero-filled
  // fields.
  if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof(v6));
    if (isIPv4Mapped(v6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, v6.sin6_addr.s6_addr + 12, 4);
      if (!inet_ntop(AF_INET, &v4, text, sizeof(text))) return {};
    } else {
      // The scope belongs to the endpoint, not to the address text.
      v6.sin6_scope_id = 0;
      if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text))) return {};
    }
    return text;
  }
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof(v4));
    if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text))) return {};
    return text;
  }
  return {};
}

uint16_t Endpoint::port() const {
  const size_t size = meaningfulBytes(*this);
  const sockaddr_storage storage = storageOf(*this);
  if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof(v6));
    // The port is stored in network byte order and converted here.
    return ntohs(v6.sin6_port);
  }
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof(v4));
    return ntohs(v4.sin_port);
  }
  return 0;
}

std::optional<std::array<uint8_t, 16>> Endpoint::ipBytes() const {
  const size_t size = meaningfulBytes(*this);
  const sockaddr_storage storage = storageOf(*this);
  std::array<uint8_t, 16> bytes{};
  if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof(v6));
    // IPv6 bytes, IPv4-mapped ones included, are returned as stored.
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return bytes;
  }
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof(v4));
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &v4.sin_addr, 4);
    return bytes;
  }
  return std::nullopt;
}

}  // namespace sondaline
