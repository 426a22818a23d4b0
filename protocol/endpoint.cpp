#include "protocol/endpoint.h"

// The address and port readers live beside the socket code: they need the
// platform's address layout.

#include <algorithm>
#include <cstring>

namespace sondaline {

namespace {

// Bytes that count for identity; a corrupt length never reads past the storage.
size_t meaningfulBytes(const Endpoint& e) {
  return static_cast<size_t>(std::clamp<int32_t>(e.length, 0, sizeof(e.address)));
}

}  // namespace

bool Endpoint::operator==(const Endpoint& other) const {
  if (length != other.length) return false;
  return std::memcmp(address.data(), other.address.data(), meaningfulBytes(*this)) == 0;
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
