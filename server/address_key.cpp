#include "server/address_key.h"

#include <algorithm>

namespace sondaline {

std::optional<AddressKey> addressKeyOf(const Endpoint& endpoint) {
  const std::optional<std::array<uint8_t, 16>> ip = endpoint.ipBytes();
  if (!ip) return std::nullopt;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const bool mapped = std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip->begin());
  AddressKey key;
  // A mapped IPv4 address is kept whole; an IPv6 address counts by its /64.
  std::copy_n(ip->begin(), mapped ? 16 : 8, key.bytes.begin());
  return key;
}

}  // namespace sondaline
