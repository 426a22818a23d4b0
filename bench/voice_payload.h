#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"

namespace sondaline {

// Size of the voice payload a bench speaker sends, as a typical small voice frame.
inline constexpr size_t kBenchVoicePayload = 120;

// What a bench speaker writes into the audio part of its voice payload.
struct VoiceStamp {
  uint32_t speaker = 0;   // index of the speaker in this run
  uint32_t sequence = 0;  // per speaker, from 0
  uint32_t trial = 0;     // which measurement the packet belongs to
  bool counted = false;   // sent inside the measured window
  int64_t sentAtNanos = 0;
};

// A 120-byte client voice payload: the 3 header bytes, then the stamp, then padding.
[[nodiscard]] Bytes buildVoicePayload(const VoiceStamp& stamp);
// Reads the stamp back from a payload as the server relays it (the speaker id
// inserted after the first two bytes). Empty for anything that is not a bench packet.
[[nodiscard]] std::optional<VoiceStamp> readRelayedStamp(std::span<const uint8_t> relayed);

}  // namespace sondaline
