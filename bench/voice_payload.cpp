/*
 * Writes and reads the benchmark stamp inside voice payloads. buildVoicePayload fills a fixed-size
 * zeroed payload with three leading bytes, a magic marker and big-endian stamp fields.
 * readRelayedStamp reads the same layout from a relayed payload, where the marker starts after
 * five header bytes instead of three.
 */
#include "bench/voice_payload.h"

namespace sondaline {
namespace {

constexpr uint8_t kMagic[4] = {'S', 'B', 'V', '1'};
constexpr size_t kHeaderBytes = 3;
constexpr size_t kRelayedHeaderBytes = 5;
// Marker, speaker, sequence and trial take 4 bytes each, the counted flag 1 and the send time 8:
// 25 in all.
constexpr size_t kStampBytes = 4 + 4 + 4 + 4 + 1 + 8;

// Most significant byte first: 0x0102 in 4 bytes becomes 00 00 01 02.
void putBigEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t getBigEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

Bytes buildVoicePayload(const VoiceStamp& stamp) {
  // Bytes after the 3 header bytes and the 25 stamp bytes stay zero.
  Bytes payload(kBenchVoicePayload, 0);
  payload[0] = 0x00;
  payload[1] = 0x01;
  payload[2] = 0x02;
  uint8_t* at = payload.data() + kHeaderBytes;
  for (const uint8_t byte : kMagic) *at++ = byte;
  putBigEndian(at, stamp.speaker, 4);
  putBigEndian(at + 4, stamp.sequence, 4);
  putBigEndian(at + 8, stamp.trial, 4);
  at[12] = stamp.counted ? 1 : 0;
  putBigEndian(at + 13, static_cast<uint64_t>(stamp.sentAtNanos), 8);
  return payload;
}

std::optional<VoiceStamp> readRelayedStamp(std::span<const uint8_t> relayed) {
  // Anything shorter than 30 bytes, or lacking the marker, yields nothing.
  if (relayed.size() < kRelayedHeaderBytes + kStampBytes) return std::nullopt;
  const uint8_t* at = relayed.data() + kRelayedHeaderBytes;
  for (const uint8_t byte : kMagic) {
    if (*at++ != byte) return std::nullopt;
  }
  VoiceStamp stamp;
  stamp.speaker = static_cast<uint32_t>(getBigEndian(at, 4));
  stamp.sequence = static_cast<uint32_t>(getBigEndian(at + 4, 4));
  stamp.trial = static_cast<uint32_t>(getBigEndian(at + 8, 4));
  stamp.counted = at[12] != 0;
  // The cast back restores the timestamp's sign.
  stamp.sentAtNanos = static_cast<int64_t>(getBigEndian(at + 13, 8));
  return stamp;
}

}  // namespace sondaline
