#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace sondaline {

// Datagram layout: 16-byte tag, then the 5-byte header (packet id, client id, type and
// flags), then the payload. The header is the AEAD's additional data.
inline constexpr size_t kPacketTagSize = 16;
inline constexpr size_t kPacketHeaderEnd = 21;
inline constexpr size_t kMaxPacketPayload = 1179;
inline constexpr size_t kMaxDatagramSize = kPacketHeaderEnd + kMaxPacketPayload;
inline constexpr size_t kSessionKeySize = 32;
inline constexpr size_t kPacketNonceSize = 12;

// Flags live in the high nibble of the type byte.
inline constexpr uint8_t FLAG_MORE_FRAGMENTS = 0x10;
inline constexpr uint8_t FLAG_PLAINTEXT = 0x20;

enum class PacketType : uint8_t {
  Voice = 0,
  VoiceAlt = 1,
  Command = 2,
  CommandAlt = 3,
  Ping = 4,
  Pong = 5,
  Ack = 6,
  AckAlt = 7,
  Handshake = 8,
};
inline constexpr size_t kPacketTypeCount = 9;

// Keys the plaintext form's check value. Not a secret: it only detects corruption.
inline constexpr std::string_view plaintextCheckKey = "SondalinePlainCheck1";

// Direction byte in the nonce: packets sealed by the server carry 1, by a client 0.
inline constexpr uint8_t kServerDirection = 1;
inline constexpr uint8_t kClientDirection = 0;

// One client's session keys; the server's receive key is the client's transmit key.
struct SessionKeys {
  Bytes receiveKey;
  Bytes transmitKey;

  // Packets are encrypted only when both keys are exactly 32 bytes.
  [[nodiscard]] bool complete() const {
    return receiveKey.size() == kSessionKeySize && transmitKey.size() == kSessionKeySize;
  }
};

struct PacketHeader {
  std::array<uint8_t, kPacketTagSize> tag{};
  uint16_t packetId = 0;
  uint16_t clientId = 0;
  PacketType type = PacketType::Voice;
  uint8_t flags = 0;  // high nibble of the type byte
};

// Decodes the header without verifying anything. Empty for datagrams of 20 bytes or
// less and for type nibbles of 9 and above.
[[nodiscard]] std::optional<PacketHeader> peekHeader(std::span<const uint8_t> datagram);

// Type, sender's direction byte, generation (the high 16 bits of the sender's 32-bit
// counter) as 4 big-endian bytes, packet id, four zero bytes.
[[nodiscard]] std::array<uint8_t, kPacketNonceSize> packetNonce(PacketType type, uint8_t direction,
                                                                uint32_t generation,
                                                                uint16_t packetId);

// The 32-bit counter nearest to `reference` whose low 16 bits are `packetId`, that is
// within reference-32768 .. reference+32767. Empty when that value would fall outside
// 0 .. 2^32-1: counters never wrap, so no honest peer sends such an id.
// `reference` may be 2^32 once a counter has been used up.
[[nodiscard]] std::optional<uint32_t> extendCounter(uint64_t reference, uint16_t packetId);

// Builds a datagram into `out`. Plaintext form when `flags` holds FLAG_PLAINTEXT or
// `keys` is null; otherwise encrypted with the transmit key. Fails (false) for a
// payload over 1,179 bytes or, in encrypted form, keys that are not both 32 bytes.
[[nodiscard]] bool sealPacket(PacketType type, uint8_t flags, uint16_t packetId, uint16_t clientId,
                              uint32_t generation, uint8_t direction, const SessionKeys* keys,
                              std::span<const uint8_t> payload, Bytes& out);

// Verifies and decodes a datagram. Encrypted packets need `keys` (both 32 bytes) and
// the sender's generation and direction byte; plaintext packets are checked against
// their check value, with or without keys. On failure `payload` is left empty.
[[nodiscard]] bool openPacket(std::span<const uint8_t> datagram, uint32_t generation,
                              uint8_t peerDirection, const SessionKeys* keys, PacketHeader& header,
                              Bytes& payload);

}  // namespace sondaline
