/*
 * Small helpers for bench runs: raising the open-file limit, probing for a free loopback port, and
 * formatting latencies and times as text.
 */
#include "bench/run_helpers.h"

#include <algorithm>

#include "base/text.h"
#include "protocol/udp_socket.h"

namespace sondaline {

void raiseFileLimit(rlim_t needed) {
  rlimit limit{};
  // Nothing changes when the limit cannot be read or is already high enough.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
  // The soft limit cannot exceed the hard one, so it is capped there; a setrlimit failure is
  // ignored.
  limit.rlim_cur = std::min(needed, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<uint16_t> freeLoopbackPort() {
  UdpSocket probe;
  if (!probe.open("127.0.0.1", 0)) return std::nullopt;
  // The probe socket closes on return, so the port can be taken again before it is used.
  return probe.localPort();
}

bool isLoopback(const Endpoint& endpoint) {
  const std::string address = endpoint.addressText();
  // A check of the address text only.
  return startsWith(address, "127.") || address == "::1";
}

std::string latencyText(const LatencySummary& latency) {
  if (latency.count == 0) return "no samples";
  return formatText("%.2f / %.2f / %.2f ms", latency.p50Ms, latency.p99Ms, latency.maxMs);
}

std::string micros(double nanos) {
  return formatText("%.2f µs", nanos / 1000.0);
}

}  // namespace sondaline
