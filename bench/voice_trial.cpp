#include "bench/voice_trial.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "bench/voice_payload.h"

namespace sondaline {
namespace {

constexpr int64_t kMillis = 1000000;
// Members polled between two rounds over the probes.
constexpr size_t kChunk = 32;
// The flood meter of the server allows about one chat message per client per second.
constexpr double kMaxChatPerMemberPerSecond = 0.5;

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
  const VoiceHandler onVoice = [&](size_t member, std::span<const uint8_t> payload,
                                   int64_t receivedAt) {
    const std::optional<VoiceStamp> stamp = readRelayedStamp(payload);
    if (!stamp || stamp->trial != trial || !stamp->counted) return;
    ++result.delivered;
    if (isProbe[member]) samples.add(receivedAt - stamp->sentAtNanos);
  };

  const int64_t interval = 1000 * kMillis / std::max(settings.packetsPerSecond, 1);
  const int64_t start = steadyNanos();
  const int64_t measureFrom = start + settings.warmupMs * kMillis;
  const int64_t measureTo = measureFrom + settings.measureMs * kMillis;
  const int64_t drainTo = measureTo + settings.drainMs * kMillis;
  for (size_t j = 0; j < speakers.size(); ++j) {
    // Spread the speakers over one interval instead of sending in bursts.
    speakers[j].nextSendAt = start + interval * static_cast<int64_t>(j) /
                                         static_cast<int64_t>(std::max<size_t>(speakers.size(), 1));
  }
  const double chatRate = std::min(settings.chatPerSecond,
                                   kMaxChatPerMemberPerSecond * static_cast<double>(fleet.size()));
  const int64_t chatInterval = chatRate > 0 ? static_cast<int64_t>(1e9 / chatRate) : 0;
  int64_t nextChatAt = start;
  size_t chatCursor = 0;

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
    for (const size_t probe : probes) fleet.pump(probe, onVoice);
    for (size_t n = 0; n < kChunk && n < fleet.size(); ++n) {
      const size_t member = cursor++ % fleet.size();
      if (!isProbe[member]) fleet.pump(member, onVoice);
    }
  }
  if (cpuFrom && cpuTo) result.serverCpuNanos = *cpuTo - *cpuFrom;
  result.benchCpuNanos = benchTo - benchFrom;
  result.measuredSeconds = static_cast<double>(settings.measureMs) / 1000.0;
  result.latency = samples.summary();

  // End every transmission (a header-only packet) so nobody is left marked talking.
  const uint8_t end[3] = {0x00, 0x01, 0x02};
  for (const Speaker& speaker : speakers) {
    fleet.member(speaker.member).client->sendVoice(PacketType::Voice, end);
  }
  fleet.settle(200);
  return result;
}

}  // namespace sondaline
