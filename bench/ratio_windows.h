#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bench/client_fleet.h"
#include "bench/cpu_pinning.h"
#include "bench/process_stats.h"
#include "bench/voice_trial.h"

namespace sondaline {

struct RatioWindows {
  std::vector<double> serverNanos;  // server CPU per relayed datagram, per server window
  std::vector<double> floorNanos;   // floor CPU per datagram, per floor window
  std::vector<double> ratios;       // server / floor of each pair
};

// Alternates `pairs` times: a floor window (the seal-and-sendto loop of seal_floor.h,
// `floorDatagrams` datagrams to the fleet) and a server window (a voice trial of
// `trial`, whose speakers should already be talking so that no announcements fall into
// it). The floor runs on a thread of its own placed like the server: on the server's
// CPUs of `cpus` (when there is a plan) and in the normal scheduling class. Pairs whose
// server window relayed nothing are left out.
[[nodiscard]] RatioWindows measureInterleaved(ClientFleet& fleet, const TrialSettings& trial,
                                              const CpuMeter& meter, const CpuPlan& cpus, int pairs,
                                              uint64_t floorDatagrams);

struct ReceiveCost {
  uint64_t sent = 0;
  uint64_t dropped = 0;  // by the kernel at the server's socket
  double seconds = 0;
  int64_t serverCpuNanos = 0;
  int64_t idleCpuNanos = 0;  // an equal window just before, without the load

  [[nodiscard]] double nanosPerDatagram() const {
    const uint64_t arrived = sent > dropped ? sent - dropped : 0;
    return arrived > 0
               ? static_cast<double>(serverCpuNanos - idleCpuNanos) / static_cast<double>(arrived)
               : 0;
  }
};

// What the server spends receiving and opening a datagram it does not relay: `speakers`
// extra clients, each alone in a new channel, send `perSecond` voice packets a second
// together for `seconds`. The server's CPU over an idle window of the same length
// before is subtracted (the fleet keeps it busy with its timers). Empty when the
// speakers cannot sign in.
[[nodiscard]] std::optional<ReceiveCost> measureReceiveCost(ClientFleet& fleet,
                                                            const Endpoint& server,
                                                            uint16_t serverPort,
                                                            const CpuMeter& meter, int speakers,
                                                            int perSecond, double seconds);

}  // namespace sondaline
