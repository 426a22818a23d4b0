#include "protocol/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace sondaline {

namespace {

// Bytes that count for identity; a corrupt length never reads past the storage.
size_t meaningfulBytes(const Endpoint& e) {
  return static_cast<size_t>(std::clamp<int32_t>(e.length, 0, sizeof(e.address)));
}

sockaddr_storage storageOf(const Endpoint& e) {
  sockaddr_storage storage{};
  std::memcpy(&storage, e.address.data(), std::min(sizeof(storage), meaningfulBytes(e)));
  return storage;
}

bool isIPv4Mapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

}  // namespace

bool Endpoint::operator==(const Endpoint& other) const {
  if (length != other.length) return false;
  return std::memcmp(address.data(), other.address.data(), meaningfulBytes(*this)) == 0;
}

std::string Endpoint::addressText() const {
  const size_t size = meaningfulBytes(*this);
  const sockaddr_storage storage = storageOf(*this);
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &storage, sizeof(v6));
    if (isIPv4Mapped(v6.sin6_addr)) {
      if (!inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, text, sizeof(text))) return {};
    } else if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text))) {
      return {};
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
    return ntohs(v6.sin6_port);
  }
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &storage, sizeof(v4));
    return ntohs(v4.sin_port);
  }
  return 0;
}

std::string Endpoint::toText() const {
  const std::string text = addressText();
  if (text.empty()) return "<invalid>";
  const std::string portText = std::to_string(port());
  if (text.find(':') != std::string::npos) return "[" + text + "]:" + portText;
  return text + ":" + portText;
}

size_t EndpointHash::operator()(const Endpoint& endpoint) const {
  uint64_t hash = 0x14650fb0739d0383ULL;
  const size_t size = meaningfulBytes(endpoint);
  for (size_t i = 0; i < size; ++i) {
    hash ^= endpoint.address[i];
    hash *= 0x100000001b3ULL;
  }
  return static_cast<size_t>(hash);
}

}  // namespace sondaline
