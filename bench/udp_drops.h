#pragma once

#include <cstdint>
#include <optional>

namespace sondaline {

// Datagrams the kernel dropped (receive queue full) on every UDP socket of this
// machine bound to local port `port`, IPv4 and IPv6 together, from the drops column
// of /proc/net/udp and /proc/net/udp6. Empty when neither file can be read.
[[nodiscard]] std::optional<uint64_t> udpDropsOnPort(uint16_t port);

}  // namespace sondaline
