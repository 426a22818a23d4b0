#include "bench/voice_trial.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench/voice_payload.h"
#include "protocol/udp_socket.h"

namespace sondaline {
namespace {

constexpr int64_t kMillis = 1000000;
// Members polled between two rounds over the probes.
constexpr size_t kChunk = 32;
// The flood meter of the server allows about one chat message per client per second.
constexpr double kMaxChatPerMemberPerSecond = 0.5;

// Two plain sockets on 127.0.0.1; see runVoiceTrial.
class ControlPath {
 public:
  bool open() {
    if (!from_.open("127.0.0.1", 0) || !to_.open("127.0.0.1", 0)) return false;
    const std::optional<Endpoint> target = resolveEndpoint("127.0.0.1", to_.localPort());
    if (!target) return false;
    target_ = *target;
    return true;
  }
  void send(int64_t sentAt, bool counted) {
    uint8_t datagram[9];
    for (int i = 0; i < 8; ++i) datagram[i] = static_cast<uint8_t>(sentAt >> (56 - 8 * i));
    datagram[8] = counted ? 1 : 0;
    (void)from_.sendTo(target_, datagram);
  }
  // Polled like a client: a readiness check, then everything that is waiting.
  void receive(LatencySamples& samples) {
    if (!to_.waitReadable(0)) return;
    const int64_t receivedAt = steadyNanos();
    uint8_t datagram[16];
    Endpoint sender;
    while (to_.receive(datagram, sizeof datagram, sender) == 9) {
      int64_t sentAt = 0;
      for (int i = 0; i < 8; ++i) sentAt = (sentAt << 8) | datagram[i];
      if (datagram[8] != 0) samples.add(receivedAt - sentAt);
    }
  }

 private:
  UdpSocket from_;
  UdpSocket to_;
  Endpoint target_;
};

struct Speaker {
  size_t member = 0;
  uint32_t sequence = 0;
  int64_t nextSendAt = 0;
  uint64_t listeners = 0;
};

}  // namespace

TrialResult runVoiceTrial(ClientFleet& fleet, const TrialSettings& settings,
                          const CpuMeter* server) {
  TrialResult result;
  const std::vector<std::vector<size_t>> channels = fleet.channelMembers();
  if (channels.empty() || fleet.size() == 0) return result;

  // Speaker j: the (j / channels)-th member of channel j % channels.
  std::vector<Speaker> speakers;
  for (int j = 0; j < settings.speakers; ++j) {
    const size_t channel = static_cast<size_t>(j) % channels.size();
    const size_t slot = static_cast<size_t>(j) / channels.size();
    if (slot >= channels[channel].size()) continue;  // channel too small for more
    Speaker speaker;
    speaker.member = channels[channel][slot];
    speaker.listeners = channels[channel].size() - 1;
    speakers.push_back(speaker);
  }
  // The last member of each channel is its probe; a speaker hears the others too.
  std::vector<size_t> probes;
  std::vector<bool> isProbe(fleet.size(), false);
  for (const std::vector<size_t>& members : channels) {
    if (members.size() < 2) continue;
    probes.push_back(members.back());
    isProbe[members.back()] = true;
  }
  result.speakers = static_cast<int>(speakers.size());

  LatencySamples samples;
  const uint32_t trial = settings.trial;
  const int64_t start = steadyNanos();
  const VoiceHandler onVoice = [&](size_t member, std::span<const uint8_t> payload,
                                   int64_t receivedAt) {
    const std::optional<VoiceStamp> stamp = readRelayedStamp(payload);
    if (!stamp || stamp->trial != trial || !stamp->counted) return;
    ++result.delivered;
    if (!isProbe[member]) return;
    samples.add(receivedAt - stamp->sentAtNanos);
    if (settings.latencyLog) {
      std::fprintf(settings.latencyLog, "%.3f %.3f\n",
                   static_cast<double>(receivedAt - start) / 1e6,
                   static_cast<double>(receivedAt - stamp->sentAtNanos) / 1e6);
    }
  };

  const int64_t interval = 1000 * kMillis / std::max(settings.packetsPerSecond, 1);
  const int64_t measureFrom = start + settings.warmupMs * kMillis;
  const int64_t measureTo = measureFrom + settings.measureMs * kMillis;
  const int64_t drainTo = measureTo + settings.drainMs * kMillis;
  // Each speaker's first packet makes the server tell every client that it talks, so
  // the speakers start one after the other over the first half of the warm-up; all of
  // them starting at once would measure a burst of announcements instead of voice.
  // Their phases within the packet interval are spread evenly too: speakers in step
  // would reach the server in bursts, which real microphones do not.
  const int64_t startSpread = settings.warmupMs * kMillis / 2;
  const auto count = static_cast<int64_t>(std::max<size_t>(speakers.size(), 1));
  for (size_t j = 0; j < speakers.size(); ++j) {
    const auto index = static_cast<int64_t>(j);
    const int64_t wholeIntervals = startSpread * index / count / interval * interval;
    speakers[j].nextSendAt = start + wholeIntervals + interval * index / count;
  }
  const double chatRate = std::min(settings.chatPerSecond,
                                   kMaxChatPerMemberPerSecond * static_cast<double>(fleet.size()));
  const int64_t chatInterval = chatRate > 0 ? static_cast<int64_t>(1e9 / chatRate) : 0;
  int64_t nextChatAt = start;
  size_t chatCursor = 0;

  // The control path: a plain datagram from one loopback socket to another, sent and
  // polled in the same loop as the voice but without the server. Its latency is what
  // the bench and the kernel add by themselves.
  ControlPath control;
  const bool controlOpen = control.open();
  int64_t nextControlAt = start;
  LatencySamples controlSamples;

  std::optional<int64_t> cpuFrom;
  std::optional<int64_t> cpuTo;
  int64_t benchFrom = 0;
  int64_t benchTo = 0;
  size_t cursor = 0;
  for (int64_t now = steadyNanos(); now < drainTo; now = steadyNanos()) {
    if (benchFrom == 0 && now >= measureFrom) {
      benchFrom = threadCpuNanos();
      if (server) cpuFrom = server->read();
    }
    if (benchTo == 0 && now >= measureTo) {
      benchTo = threadCpuNanos();
      if (server) cpuTo = server->read();
    }
    if (now < measureTo) {
      for (size_t j = 0; j < speakers.size(); ++j) {
        Speaker& speaker = speakers[j];
        if (now < speaker.nextSendAt) continue;
        VoiceStamp stamp;
        stamp.speaker = static_cast<uint32_t>(j);
        stamp.sequence = speaker.sequence++;
        stamp.trial = trial;
        stamp.counted = now >= measureFrom;
        stamp.sentAtNanos = steadyNanos();
        fleet.member(speaker.member).client->sendVoice(PacketType::Voice, buildVoicePayload(stamp));
        if (stamp.counted) {
          ++result.sent;
          result.expected += speaker.listeners;
        }
        speaker.nextSendAt += interval;
        if (speaker.nextSendAt < now - interval) {
          // Fell behind by more than a packet: skip the missed slots, do not burst.
          ++result.lateSends;
          speaker.nextSendAt = now + interval;
        }
      }
      if (controlOpen && now >= nextControlAt) {
        control.send(steadyNanos(), now >= measureFrom);
        nextControlAt += interval;
        if (nextControlAt < now) nextControlAt = now + interval;
      }
      if (chatInterval > 0 && now >= nextChatAt) {
        Command chat("chat");
        chat.setInt("scope", 2);
        chat.set("msg",
                 formatText("bench chat %llu", static_cast<unsigned long long>(result.chatSent)));
        fleet.member(chatCursor++ % fleet.size()).client->send(chat);
        ++result.chatSent;
        nextChatAt += chatInterval;
      }
    }
    // The loop never sleeps; yielding once a round lets the kernel's deferred network
    // work on this CPU run. Starved, it would hold the loopback datagrams back for a
    // whole scheduler tick, and that wait would show up as latency.
    std::this_thread::yield();
    for (const size_t probe : probes) fleet.pump(probe, onVoice);
    if (controlOpen) control.receive(controlSamples);
    for (size_t n = 0; n < kChunk && n < fleet.size(); ++n) {
      const size_t member = cursor++ % fleet.size();
      if (!isProbe[member]) fleet.pump(member, onVoice);
    }
  }
  // A starved loop may first wake after the drain: the window then ends here.
  if (benchFrom == 0) {
    benchFrom = threadCpuNanos();
    if (server) cpuFrom = server->read();
  }
  if (benchTo == 0) {
    benchTo = threadCpuNanos();
    if (server) cpuTo = server->read();
  }
  if (cpuFrom && cpuTo) result.serverCpuNanos = *cpuTo - *cpuFrom;
  result.benchCpuNanos = benchTo - benchFrom;
  result.measuredSeconds = static_cast<double>(settings.measureMs) / 1000.0;
  result.latency = samples.summary();
  result.controlLatency = controlSamples.summary();

  // No end-of-transmission packets: the speakers stay marked as talking, so a later
  // run with the same speakers starts without a burst of announcements.
  fleet.settle(300);
  return result;
}

}  // namespace sondaline
