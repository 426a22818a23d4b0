#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/endpoint.h"

namespace sondaline {

struct FloorResult {
  uint64_t datagrams = 0;
  int64_t cpuNanos = 0;  // this thread's CPU time for the whole loop

  [[nodiscard]] double nanosPerDatagram() const {
    return datagrams > 0 ? static_cast<double>(cpuNanos) / static_cast<double>(datagrams) : 0;
  }
};

// The least a relay can cost: a plain loop that seals a relayed-size voice payload with
// ChaCha20-Poly1305 (the packet format's sealing, fresh packet id each time) and sends
// it with one sendto, round-robin to `listeners`. Runs `datagrams` times.
[[nodiscard]] FloorResult measureSealFloor(const std::vector<Endpoint>& listeners,
                                           uint64_t datagrams);

}  // namespace sondaline
