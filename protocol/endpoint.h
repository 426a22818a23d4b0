#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sondaline {

// A peer's socket address in the platform layout (family, port in network byte
// order, address fields). A plain value; length 0 means "no address".
struct Endpoint {
  std::array<uint8_t, 128> address{};
  int32_t length = 0;

  [[nodiscard]] bool valid() const { return length > 0; }
  // Same peer: equal lengths and equal first `length` bytes (port, flow and scope count).
  [[nodiscard]] bool operator==(const Endpoint& other) const;

  // The address without port: IPv4-mapped IPv6 shows as dotted IPv4; "" when there
  // is no address or the family is neither IPv4 nor IPv6.
  [[nodiscard]] std::string addressText() const;
  // For log lines: "1.2.3.4:5", "[::1]:5", or "<invalid>".
  [[nodiscard]] std::string toText() const;
  // Host byte order; 0 for other families.
  [[nodiscard]] uint16_t port() const;
  // The address without port in its 16-byte IPv6 form (IPv4 as ::ffff:a.b.c.d);
  // empty when there is no address or the family is neither IPv4 nor IPv6.
  [[nodiscard]] std::optional<std::array<uint8_t, 16>> ipBytes() const;
};

// Hashes exactly the bytes that operator== compares.
struct EndpointHash {
  [[nodiscard]] size_t operator()(const Endpoint& endpoint) const;
};

// Resolves a host text (name or numeric) and port, preferring IPv6 and IPv4-mapped
// results so the endpoint suits the dual-stack socket. Empty when nothing resolves.
// Defined beside the socket code.
[[nodiscard]] std::optional<Endpoint> resolveEndpoint(std::string_view host, uint16_t port);

}  // namespace sondaline
