#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "bench/client_fleet.h"
#include "bench/latency_samples.h"
#include "bench/process_stats.h"

namespace sondaline {

struct TrialSettings {
  int speakers = 20;
  // Speakers start one by one over the first half; nothing is counted yet.
  int64_t warmupMs = 2000;
  int64_t measureMs = 10000;
  // After the last counted packet: time for what is still in flight to arrive.
  int64_t drainMs = 500;
  int packetsPerSecond = 50;
  // Channel chat messages per second over the whole fleet (0: none).
  double chatPerSecond = 0;
  uint32_t trial = 1;
  // When set, every probe sample is written as "milliseconds-since-start latency-ms".
  std::FILE* latencyLog = nullptr;
};

struct TrialResult {
  int speakers = 0;
  uint64_t sent = 0;       // counted voice packets sent by the speakers
  uint64_t expected = 0;   // relays they should cause: one per other channel member
  uint64_t delivered = 0;  // counted relays that arrived
  double measuredSeconds = 0;
  LatencySummary latency;  // from send to arrival at the probe listeners
  // The same send-and-poll path through the kernel without the server: what the bench
  // and the machine add by themselves.
  LatencySummary controlLatency;
  std::optional<int64_t> serverCpuNanos;  // during the measured window
  int64_t benchCpuNanos = 0;              // the bench's thread, same window
  uint64_t lateSends = 0;                 // sends the bench could not make on time (it was busy)
  uint64_t chatSent = 0;

  [[nodiscard]] double deliveredPerSecond() const {
    return measuredSeconds > 0 ? static_cast<double>(delivered) / measuredSeconds : 0;
  }
  [[nodiscard]] double loss() const {
    return expected > 0 ? 1.0 - static_cast<double>(delivered) / static_cast<double>(expected) : 0;
  }
};

// Makes `speakers` members talk at the given packet rate for warm-up plus the measured
// window, spread over the channels round-robin (speaker j is in channel j % channels).
// One member per channel is a latency probe and is polled far more often than the
// rest, so its samples carry little of the bench's own delay.
// `server` (may be null) measures the server's CPU time over the window.
[[nodiscard]] TrialResult runVoiceTrial(ClientFleet& fleet, const TrialSettings& settings,
                                        const CpuMeter* server);

}  // namespace sondaline
