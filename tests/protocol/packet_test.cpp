/*
 * Checks the datagram layout. It is a 16-byte tag or check value, then five header bytes, then the
 * payload. The header holds the packet id, the client id, and a byte with flags in the high nibble
 * and the type in the low one. sealPacket encrypts when keys are given and FLAG_PLAINTEXT is
 * clear. Otherwise it writes the payload in the clear under a keyed hash. openPacket reverses
 * either form, given the generation and direction the nonce was built from. extendCounter rebuilds
 * a 32-bit counter from a 16-bit packet id and a reference counter.
 */
#include "protocol/packet.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <vector>

namespace sondaline {
namespace {

// What the server transmits the client receives, and vice versa.
const SessionKeys kServerKeys{Bytes(32, 0x22), Bytes(32, 0x11)};
// The two sets hold the same keys in opposite order, so opening with the sealing side's own set
// fails.
const SessionKeys kClientKeys{Bytes(32, 0x11), Bytes(32, 0x22)};

Bytes header(const Bytes& datagram) {
  // Bytes 16 to 20: packet id and client id, both big-endian, then the flags-and-type byte.
  return Bytes(datagram.begin() + 16, datagram.begin() + 21);
}

Bytes seal(PacketType type, uint8_t flags, uint32_t counter, const SessionKeys* keys,
           const Bytes& payload, uint16_t clientId = 5) {
  Bytes out;
  // The low 16 bits of counter become the packet id and the rest the generation; 70000 gives
  // packet id 0x1170 and generation 1.
  EXPECT_TRUE(sealPacket(type, flags, static_cast<uint16_t>(counter), clientId, counter >> 16,
                         kServerDirection, keys, payload, out));
  return out;
}

TEST(Packet, CommandFragmentToClientFiveMatchesTheWorkedExample) {
  // Stream 0, sequence 70,000 (generation 1, packet id 0x1170), more fragments follow.
  const Bytes payload = {'h', 'i'};
  const Bytes datagram =
      seal(PacketType::Command, FLAG_MORE_FRAGMENTS, 70000, &kServerKeys, payload);
  // 0x12 is FLAG_MORE_FRAGMENTS over Command's type 2, and client id 5 appears as {0x00, 0x05}.
  EXPECT_EQ(header(datagram), (Bytes{0x11, 0x70, 0x00, 0x05, 0x12}));

  const auto nonce = packetNonce(PacketType::Command, kServerDirection, 1, 0x1170);
  // The nonce is the type, the direction, the generation as four big-endian bytes, the packet id
  // and four zero bytes.
  EXPECT_EQ(Bytes(nonce.begin(), nonce.end()),
            (Bytes{0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70, 0, 0, 0, 0}));

  PacketHeader opened;
  Bytes plain;
  // The header carries only the low 16 bits, so the opener must supply generation 1 itself.
  ASSERT_TRUE(openPacket(datagram, 1, kServerDirection, &kClientKeys, opened, plain));
  EXPECT_EQ(plain, payload);
  EXPECT_EQ(opened.packetId, 0x1170);
  EXPECT_EQ(opened.clientId, 5);
  EXPECT_EQ(opened.type, PacketType::Command);
  EXPECT_EQ(opened.flags, FLAG_MORE_FRAGMENTS);
}

TEST(Packet, ServerHandshakeHeaderIsPlaintextTypeEight) {
  Bytes datagram;
  ASSERT_TRUE(sealPacket(PacketType::Handshake, FLAG_PLAINTEXT, 0, 0, 0, kServerDirection, nullptr,
                         Bytes{1, 2, 3}, datagram));
  // 0x28 is FLAG_PLAINTEXT over Handshake's type 8, with packet id and client id zero.
  EXPECT_EQ(header(datagram), (Bytes{0, 0, 0, 0, 0x28}));
}

TEST(Packet, PayloadSizesUpToOneDatagramRoundTripInBothForms) {
  for (const size_t size : {size_t{0}, size_t{1}, kMaxPacketPayload}) {
    const Bytes payload(size, 0xA5);
    for (const SessionKeys* keys : {&kServerKeys, static_cast<const SessionKeys*>(nullptr)}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << (keys ? " encrypted" : " plain"));
      Bytes datagram;
      ASSERT_TRUE(
          sealPacket(PacketType::Command, 0, 7, 5, 0, kServerDirection, keys, payload, datagram));
      // Both forms add exactly kPacketHeaderEnd bytes, so the encrypted form's tag takes the first
      // 16 bytes and nothing follows the payload.
      EXPECT_EQ(datagram.size(), kPacketHeaderEnd + size);
      PacketHeader opened;
      Bytes plain;
      ASSERT_TRUE(
          openPacket(datagram, 0, kServerDirection, keys ? &kClientKeys : nullptr, opened, plain));
      EXPECT_EQ(plain, payload);
    }
  }
  EXPECT_EQ(kPacketHeaderEnd + kMaxPacketPayload, 1200u);

  Bytes datagram = {9};
  // One byte over kMaxPacketPayload is refused in both forms, so no datagram exceeds 1200 bytes.
  EXPECT_FALSE(sealPacket(PacketType::Command, 0, 7, 5, 0, kServerDirection, &kServerKeys,
                          Bytes(kMaxPacketPayload + 1, 0), datagram));
  EXPECT_FALSE(sealPacket(PacketType::Command, 0, 7, 5, 0, kServerDirection, nullptr,
                          Bytes(kMaxPacketPayload + 1, 0), datagram));
}

TEST(Packet, EncryptedPacketFailsToOpenWhenAnythingDiffers) {
  const Bytes payload = {'c', 'h', 'a', 't'};
  const Bytes good = seal(PacketType::Command, 0, 70000, &kServerKeys, payload);
  struct Case {
    const char* what;
    size_t flipByte;  // index to corrupt, or SIZE_MAX for none
    uint32_t generation;
    uint8_t direction;
  };
  const std::vector<Case> cases = {
      {"tag", 0, 1, kServerDirection},
      {"packet id high", 16, 1, kServerDirection},
      {"packet id low", 17, 1, kServerDirection},
      {"client id high", 18, 1, kServerDirection},
      {"client id low", 19, 1, kServerDirection},
      {"flag bit", 20, 1, kServerDirection},
      {"payload", 22, 1, kServerDirection},
      {"generation", SIZE_MAX, 0, kServerDirection},
      {"direction", SIZE_MAX, 1, kClientDirection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes datagram = good;
    // Byte 20 gets 0x40, a flag bit, so the type nibble keeps its value. The last two cases leave
    // the bytes intact but open with a different generation or direction.
    if (c.flipByte != SIZE_MAX) datagram[c.flipByte] ^= c.flipByte == 20 ? 0x40 : 0x01;
    PacketHeader opened;
    Bytes plain = {1};
    EXPECT_FALSE(openPacket(datagram, c.generation, c.direction, &kClientKeys, opened, plain));
    // A failed open empties plain even though it held a byte before.
    EXPECT_TRUE(plain.empty());
  }

  PacketHeader opened;
  Bytes plain;
  // An encrypted packet is refused without keys and with the sealing side's own set.
  EXPECT_FALSE(openPacket(good, 1, kServerDirection, nullptr, opened, plain));
  EXPECT_FALSE(openPacket(good, 1, kServerDirection, &kServerKeys, opened, plain));
}

TEST(Packet, PlaintextFormIsChosenByFlagOrMissingKeysAndChecked) {
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  // The plaintext flag wins over keys; no keys always means plaintext.
  for (const SessionKeys* keys : {&kServerKeys, static_cast<const SessionKeys*>(nullptr)}) {
    const Bytes datagram = seal(PacketType::Ack, FLAG_PLAINTEXT, 3, keys, payload);
    // 0x26 is FLAG_PLAINTEXT over Ack's type 6, and the payload follows byte 20 unchanged.
    EXPECT_EQ(datagram[20], 0x26);
    EXPECT_EQ(Bytes(datagram.begin() + 21, datagram.end()), payload);
  }
  const Bytes datagram = seal(PacketType::Ack, 0, 3, nullptr, payload);
  // Without keys the plaintext flag is set even though the caller passed 0.
  EXPECT_EQ(datagram[20], 0x26);

  // Opens with or without keys, and whatever generation or direction is given.
  PacketHeader opened;
  Bytes plain;
  EXPECT_TRUE(openPacket(datagram, 0, kServerDirection, &kClientKeys, opened, plain));
  EXPECT_EQ(plain, payload);
  EXPECT_TRUE(openPacket(datagram, 9, kClientDirection, nullptr, opened, plain));
  EXPECT_EQ(plain, payload);

  // Indexes 0 and 15 are the check value's ends, 17 is in the packet id, and 20 flips a flag bit
  // with 0x80. The last index is the payload; each change must make the check fail.
  for (const size_t index : {size_t{0}, size_t{15}, size_t{17}, size_t{20}, datagram.size() - 1}) {
    SCOPED_TRACE(index);
    Bytes corrupted = datagram;
    corrupted[index] ^= index == 20 ? 0x80 : 0x01;
    EXPECT_FALSE(openPacket(corrupted, 0, kServerDirection, nullptr, opened, plain));
    EXPECT_TRUE(plain.empty());
  }
}

TEST(Packet, EncryptedFormNeedsTwoKeysOfThirtyTwoBytes) {
  // No keys at all, a 31-byte second key and a 33-byte first key.
  const std::vector<SessionKeys> bad = {
      {},
      {Bytes(32, 1), Bytes(31, 2)},
      {Bytes(33, 1), Bytes(32, 2)},
  };
  for (const SessionKeys& keys : bad) {
    Bytes datagram;
    EXPECT_FALSE(
        sealPacket(PacketType::Voice, 0, 1, 5, 0, kServerDirection, &keys, Bytes{1}, datagram));
    const Bytes good = seal(PacketType::Voice, 0, 1, &kServerKeys, Bytes{1});
    PacketHeader opened;
    Bytes plain;
    EXPECT_FALSE(openPacket(good, 0, kServerDirection, &keys, opened, plain));
  }
}

TEST(Packet, HeaderNeedsTwentyOneBytesAndAKnownType) {
  EXPECT_FALSE(peekHeader(Bytes(20, 0)).has_value());
  EXPECT_FALSE(peekHeader(Bytes{}).has_value());
  const auto empty = peekHeader(Bytes(21, 0));
  ASSERT_TRUE(empty.has_value());
  // Twenty-one zero bytes read as type 0, Voice, with no flags.
  EXPECT_EQ(empty->type, PacketType::Voice);

  Bytes datagram(21, 0);
  datagram[16] = 0xAB;
  datagram[17] = 0xCD;
  datagram[19] = 0x07;
  datagram[20] = 0xD8;
  const auto peeked = peekHeader(datagram);
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(peeked->packetId, 0xABCD);
  EXPECT_EQ(peeked->clientId, 7);
  EXPECT_EQ(peeked->type, PacketType::Handshake);
  // 0xD8 splits into flags 0xD0 and type 8, and 0xAB, 0xCD read big-endian as 0xABCD.
  EXPECT_EQ(peeked->flags, 0xD0);

  // Types 9-15 are refused even with a valid check value.
  for (uint8_t type = 9; type <= 15; ++type) {
    Bytes packet = seal(PacketType::Voice, FLAG_PLAINTEXT, 0, nullptr, Bytes{1, 2});
    packet[20] = static_cast<uint8_t>(FLAG_PLAINTEXT | type);
    // The keyed hash of everything from byte 16 is written over bytes 0 to 15, so only the type
    // makes these packets unacceptable.
    ASSERT_EQ(crypto_generichash(packet.data(), 16, packet.data() + 16, packet.size() - 16,
                                 reinterpret_cast<const uint8_t*>(plaintextCheckKey.data()),
                                 plaintextCheckKey.size()),
              0);
    EXPECT_FALSE(peekHeader(packet).has_value()) << int{type};
    PacketHeader opened;
    Bytes plain;
    EXPECT_FALSE(openPacket(packet, 0, kServerDirection, nullptr, opened, plain)) << int{type};
  }
}

TEST(Packet, ExtendCounterPicksTheNearestValueAndNeverWraps) {
  struct Case {
    uint64_t reference;
    uint16_t packetId;
    std::optional<uint32_t> expected;
  };
  // The result is the value with the id as its low 16 bits, from 32768 below to 32767 above the
  // reference. From 0, id 32768 ties and the lower choice, -32768, is refused. From 10, id 65000
  // means 65000 - 65536 = -536. From 0xFFFFFFFF, id 2 means 0x100000002, past 32 bits.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {0, 5, 5},
      {0, 32767, 32767},
      {0, 32768, std::nullopt},  // would be -32768
      {65535, 0, 65536},         // id wrap moves to generation 1
      {65536, 65535, 65535},     // a late packet of generation 0
      {70000, 0x1170, 70000},
      {10, 65000, std::nullopt},
      {0xFFFFFFFFull, 0xFFFF, 0xFFFFFFFFu},
      {0xFFFFFFFFull, 2, std::nullopt},  // beyond 2^32 - 1
      {0x100000000ull, 0xFFFF, 0xFFFFFFFFu},
      {0x100000000ull, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extendCounter(c.reference, c.packetId), c.expected)
        << c.reference << " / " << c.packetId;
  }
}

}  // namespace
}  // namespace sondaline
