#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bench/latency_samples.h"
#include "protocol/endpoint.h"

namespace sondaline {

// One socket per client plus some; the default soft limit is often 1024.
void raiseFileLimit(rlim_t needed);
// A UDP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::optional<uint16_t> freeLoopbackPort();
[[nodiscard]] bool isLoopback(const Endpoint& endpoint);
// "p50 / p99 / max ms", or "no samples".
[[nodiscard]] std::string latencyText(const LatencySummary& latency);
[[nodiscard]] std::string micros(double nanos);

}  // namespace sondaline
