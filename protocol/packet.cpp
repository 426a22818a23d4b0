/*
 * Seals payloads into datagrams and opens them again, in one of two forms chosen by
 * FLAG_PLAINTEXT. The encrypted form uses ChaCha20-Poly1305 (IETF) with a session key, a nonce
 * built from type, direction, generation and packet id, and the 5-byte header as additional data;
 * its 16-byte tag fills the datagram's first 16 bytes. The plaintext form puts a keyed BLAKE2b-128
 * value of header and payload in those bytes instead. peekHeader decodes the header for both
 * forms, and extendCounter widens a 16-bit packet id to a 32-bit counter.
 */
#include "protocol/packet.h"

#include <sodium.h>

#include <algorithm>

namespace sondaline {
namespace {

// The header follows the 16-byte tag and takes bytes 16..20, so kHeaderSize is 5.
constexpr size_t kHeaderStart = kPacketTagSize;
constexpr size_t kHeaderSize = kPacketHeaderEnd - kHeaderStart;
constexpr size_t kCheckValueSize = 16;
static_assert(kCheckValueSize == kPacketTagSize);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kPacketTagSize);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == kPacketNonceSize);
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kSessionKeySize);
static_assert(plaintextCheckKey.size() == 20);

// sodium_init is idempotent and thread-safe; doing it here keeps this file usable
// before (or without) the process-wide start-up.
bool sodiumStarted() {
  // A function-local static is initialised once, even across threads; a failed start is
  // remembered, and every later seal or open then fails.
  static const bool started = sodium_init() >= 0;
  return started;
}

// BLAKE2b-128 keyed with plaintextCheckKey over the header and payload.
bool checkValue(std::span<const uint8_t> datagram, uint8_t* out) {
  const auto* key = reinterpret_cast<const unsigned char*>(plaintextCheckKey.data());
  // Hashing starts at byte 16, so the check value is not part of its own input and can be written
  // into the same buffer afterwards.
  return crypto_generichash(out, kCheckValueSize, datagram.data() + kHeaderStart,
                            datagram.size() - kHeaderStart, key, plaintextCheckKey.size()) == 0;
}

}  // namespace

std::optional<PacketHeader> peekHeader(std::span<const uint8_t> datagram) {
  if (datagram.size() < kPacketHeaderEnd) return std::nullopt;
  // Byte 20 holds the type in its low nibble and the flags in its high nibble; for example, 0x28
  // is Handshake (8) with FLAG_PLAINTEXT.
  const uint8_t typeByte = datagram[20];
  const uint8_t typeValue = typeByte & 0x0F;
  // Type values 9..15 are refused here, so the cast below always yields a listed PacketType.
  if (typeValue >= kPacketTypeCount) return std::nullopt;
  PacketHeader header;
  std::copy_n(datagram.begin(), kPacketTagSize, header.tag.begin());
  header.packetId = static_cast<uint16_t>(readBigEndian(datagram, 16, 2));
  header.clientId = static_cast<uint16_t>(readBigEndian(datagram, 18, 2));
  header.type = static_cast<PacketType>(typeValue);
  header.flags = typeByte & 0xF0;
  return header;
}

std::array<uint8_t, kPacketNonceSize> packetNonce(PacketType type, uint8_t direction,
                                                  uint32_t generation, uint16_t packetId) {
  std::array<uint8_t, kPacketNonceSize> nonce{};
  // For example, Command (2), direction 1, generation 3 and id 0x0102 give 02 01 00 00 00 03 01 02
  // 00 00 00 00.
  nonce[0] = static_cast<uint8_t>(type);
  nonce[1] = direction;
  putBigEndian(nonce.data() + 2, generation, 4);
  putBigEndian(nonce.data() + 6, packetId, 2);
  return nonce;
}

std::optional<uint32_t> extendCounter(uint64_t reference, uint16_t packetId) {
  // The 16-bit difference is read as signed, -32768..32767. Reference 0x1FFFE with id 0x0001 gives
  // a difference of 3 and the counter 0x20001. Reference 5 with id 0xFFFF gives -6, so -1, which
  // is refused.
  const auto difference = static_cast<int16_t>(static_cast<uint16_t>(packetId - reference));
  const int64_t value = static_cast<int64_t>(reference) + difference;
  if (value < 0 || value > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool sealPacket(PacketType type, uint8_t flags, uint16_t packetId, uint16_t clientId,
                uint32_t generation, uint8_t direction, const SessionKeys* keys,
                std::span<const uint8_t> payload, Bytes& out) {
  if (payload.size() > kMaxPacketPayload) return false;
  if (!sodiumStarted()) return false;
  // Null keys force the plaintext form even without the flag, and FLAG_PLAINTEXT is then written
  // into the type byte so that the receiver checks the datagram as plaintext.
  const bool plaintext = (flags & FLAG_PLAINTEXT) != 0 || keys == nullptr;
  if (!plaintext && !keys->complete()) return false;

  out.assign(kPacketHeaderEnd + payload.size(), 0);
  putBigEndian(out.data() + 16, packetId, 2);
  putBigEndian(out.data() + 18, clientId, 2);
  // The type keeps only its low 4 bits, and any flag bits in the low nibble are dropped.
  out[20] = static_cast<uint8_t>((static_cast<uint8_t>(type) & 0x0F) | (flags & 0xF0) |
                                 (plaintext ? FLAG_PLAINTEXT : 0));

  if (plaintext) {
    std::copy(payload.begin(), payload.end(), out.begin() + kPacketHeaderEnd);
    // By this point bytes 16 onward are final, so the check value can be written over the zeroed
    // first 16 bytes.
    return checkValue(out, out.data());
  }
  const auto nonce = packetNonce(type, direction, generation, packetId);
  unsigned long long tagLength = 0;
  // The header must already be written, because bytes 16..20 are authenticated as additional data.
  // The ciphertext goes right after the header, and the 16-byte tag goes to the start.
  return crypto_aead_chacha20poly1305_ietf_encrypt_detached(
             out.data() + kPacketHeaderEnd, out.data(), &tagLength, payload.data(), payload.size(),
             out.data() + kHeaderStart, kHeaderSize, nullptr, nonce.data(),
             keys->transmitKey.data()) == 0;
}

bool openPacket(std::span<const uint8_t> datagram, uint32_t generation, uint8_t peerDirection,
                const SessionKeys* keys, PacketHeader& header, Bytes& payload) {
  payload.clear();
  const auto peeked = peekHeader(datagram);
  if (!peeked || !sodiumStarted()) return false;
  header = *peeked;
  const auto body = datagram.subspan(kPacketHeaderEnd);

  if ((header.flags & FLAG_PLAINTEXT) != 0) {
    uint8_t expected[kCheckValueSize];
    if (!checkValue(datagram, expected)) return false;
    // sodium_memcmp compares in constant time.
    if (sodium_memcmp(expected, datagram.data(), kCheckValueSize) != 0) return false;
    payload.assign(body.begin(), body.end());
    return true;
  }

  // The nonce uses the peer's direction and the given generation, so it matches the one the sender
  // sealed with only when both agree.
  if (keys == nullptr || !keys->complete()) return false;
  const auto nonce = packetNonce(header.type, peerDirection, generation, header.packetId);
  payload.resize(body.size());
  const bool opened =
      crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          payload.data(), nullptr, body.data(), body.size(), datagram.data(),
          datagram.data() + kHeaderStart, kHeaderSize, nonce.data(), keys->receiveKey.data()) == 0;
  // The buffer is cleared so that a failed open leaves no unverified bytes in `payload`.
  if (!opened) payload.clear();
  return opened;
}

}  // namespace sondaline
