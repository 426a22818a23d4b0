#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol/endpoint.h"

namespace sondaline {

// The part of a peer's address that per-address limits count against: the whole IPv4
// address (also when it arrives IPv4-mapped on the dual-stack socket), or the /64
// prefix of an IPv6 address, since one IPv6 host usually holds a whole /64.
struct AddressKey {
  // IPv4 as ::ffff:a.b.c.d; IPv6 as its first 8 bytes followed by zeros.
  std::array<uint8_t, 16> bytes{};

  [[nodiscard]] bool operator==(const AddressKey& other) const = default;
};

// Empty for an endpoint that is neither IPv4 nor IPv6.
[[nodiscard]] std::optional<AddressKey> addressKeyOf(const Endpoint& endpoint);

}  // namespace sondaline
