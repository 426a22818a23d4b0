/*
 * Builds and parses the four handshake payloads, builds the byte strings each side signs, and
 * moves a payload into and out of a plaintext Handshake packet. Each builder writes the kind byte
 * and then the fields in the order of the offset constants. Each parser first checks the size and
 * the kind byte, then copies every field from its fixed offset into owned Bytes. The seal and open
 * helpers pass packet id, client id and generation 0 and no keys to sealPacket and openPacket, so
 * these packets always take the plaintext path.
 */
#include "protocol/handshake_message.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"
#include "protocol/packet.h"

namespace sondaline {
namespace {

// These asserts tie the offsets to the sizes: the last field must end exactly at the message size,
// as in Hello 5 + 16 = 21, Challenge 130 + 64 = 194 and Auth 145 + 64 = 209.
static_assert(kHelloClientNonceAt + kHandshakeNonceSize == kHandshakeHelloSize);
static_assert(kChallengeSignatureAt + kHandshakeSignatureSize == kHandshakeChallengeSize);
static_assert(kAuthSignatureAt + kHandshakeSignatureSize == kHandshakeAuthSize);

// No length check is made here, so a field of the wrong size shifts every field after it.
void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The parts copied one after another into a buffer sized once. Growing a vector part
// by part from a fixed-size start instead makes GCC 12 at -O3 report false
// -Warray-bounds and -Wstringop-overflow errors inside vector::insert.
Bytes joinParts(std::initializer_list<std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (const std::span<const uint8_t> part : parts) total += part.size();
  Bytes out(total);
  auto at = out.begin();
  // std::copy returns the end of what it wrote, so `at` moves forward part by part and stops
  // exactly at out.end().
  for (const std::span<const uint8_t> part : parts) at = std::copy(part.begin(), part.end(), at);
  return out;
}

// subspan requires at + count to fit within bytes; each parser calls this only after its size
// check has proved that.
Bytes slice(std::span<const uint8_t> bytes, size_t at, size_t count) {
  const auto part = bytes.subspan(at, count);
  return Bytes(part.begin(), part.end());
}

}  // namespace

Bytes buildHelloPayload(uint32_t version, std::span<const uint8_t> clientNonce) {
  // The 5-byte head is zeroed apart from the kind byte, and the version then fills bytes 1..4, so
  // version 2 gives 00 00 00 00 02.
  uint8_t head[kHelloClientNonceAt] = {kHandshakeHello};
  putBigEndian(head + kHelloVersionAt, version, 4);
  return joinParts({head, clientNonce});
}

Bytes buildChallengePayload(const HandshakeChallenge& challenge) {
  Bytes out;
  // Fields of their noted sizes add up to 1+16+16+32+1+32+32+64 = 194 bytes, the fixed Challenge
  // size.
  out.reserve(kHandshakeChallengeSize);
  out.push_back(kHandshakeChallenge);
  append(out, challenge.clientNonce);
  append(out, challenge.serverNonce);
  append(out, challenge.cookie);
  // Only the low 8 bits of the difficulty are sent.
  out.push_back(static_cast<uint8_t>(challenge.difficulty));
  append(out, challenge.serverKeyExchange);
  append(out, challenge.serverIdentity);
  append(out, challenge.signature);
  return out;
}

Bytes buildAuthPayload(const HandshakeAuth& auth) {
  Bytes out;
  // Fields of their noted sizes add up to 1+16+16+32+8+32+32+8+64 = 209 bytes, the fixed Auth
  // size.
  out.reserve(kHandshakeAuthSize);
  out.push_back(kHandshakeAuth);
  append(out, auth.clientNonce);
  append(out, auth.serverNonce);
  append(out, auth.cookie);
  appendBigEndian(out, auth.workNonce, 8);
  append(out, auth.clientKeyExchange);
  append(out, auth.clientIdentity);
  // These are the 8 reserved bytes at kAuthReservedAt.
  appendBigEndian(out, 0, 8);
  append(out, auth.signature);
  return out;
}

Bytes buildRejectPayload(uint32_t code, std::string_view text) {
  // A reason can be any length (a console ban reason); cut it so the client still
  // learns why it was refused.
  const std::string shown = truncateUtf8(text, kMaxPacketPayload - kHandshakeRejectHeaderSize);
  Bytes out;
  out.reserve(kHandshakeRejectHeaderSize + shown.size());
  out.push_back(kHandshakeReject);
  appendBigEndian(out, code, 4);
  // The text is cut to fit 1179 - 7 = 1172 bytes, so its size fits the 2-byte length and the whole
  // payload stays within what sealPacket accepts.
  appendBigEndian(out, shown.size(), 2);
  append(out, asBytes(shown));
  return out;
}

std::optional<HandshakeHello> parseHello(std::span<const uint8_t> payload) {
  // Any bytes after the first 21 are ignored.
  if (payload.size() < kHandshakeHelloSize || payload[0] != kHandshakeHello) return std::nullopt;
  HandshakeHello hello;
  hello.version = static_cast<uint32_t>(readBigEndian(payload, kHelloVersionAt, 4));
  hello.clientNonce = slice(payload, kHelloClientNonceAt, kHandshakeNonceSize);
  return hello;
}

std::optional<HandshakeChallenge> parseChallenge(std::span<const uint8_t> payload) {
  // Unlike Hello and Auth, a Challenge with trailing bytes is refused.
  if (payload.size() != kHandshakeChallengeSize || payload[0] != kHandshakeChallenge) {
    return std::nullopt;
  }
  HandshakeChallenge challenge;
  challenge.clientNonce = slice(payload, kChallengeClientNonceAt, kHandshakeNonceSize);
  challenge.serverNonce = slice(payload, kChallengeServerNonceAt, kHandshakeNonceSize);
  challenge.cookie = slice(payload, kChallengeCookieAt, kHandshakeCookieSize);
  challenge.difficulty = payload[kChallengeDifficultyAt];
  challenge.serverKeyExchange = slice(payload, kChallengeKeyExchangeAt, kHandshakeKeySize);
  challenge.serverIdentity = slice(payload, kChallengeIdentityAt, kHandshakeKeySize);
  challenge.signature = slice(payload, kChallengeSignatureAt, kHandshakeSignatureSize);
  return challenge;
}

std::optional<HandshakeAuth> parseAuth(std::span<const uint8_t> payload) {
  if (payload.size() < kHandshakeAuthSize || payload[0] != kHandshakeAuth) return std::nullopt;
  HandshakeAuth auth;
  auth.clientNonce = slice(payload, kAuthClientNonceAt, kHandshakeNonceSize);
  auth.serverNonce = slice(payload, kAuthServerNonceAt, kHandshakeNonceSize);
  auth.cookie = slice(payload, kAuthCookieAt, kHandshakeCookieSize);
  // Bytes 137..144, the reserved field, are never read.
  auth.workNonce = readBigEndian(payload, kAuthWorkNonceAt, 8);
  auth.clientKeyExchange = slice(payload, kAuthKeyExchangeAt, kHandshakeKeySize);
  auth.clientIdentity = slice(payload, kAuthIdentityAt, kHandshakeKeySize);
  auth.signature = slice(payload, kAuthSignatureAt, kHandshakeSignatureSize);
  return auth;
}

std::optional<HandshakeRejection> parseReject(std::span<const uint8_t> payload) {
  if (payload.size() < kHandshakeRejectHeaderSize || payload[0] != kHandshakeReject) {
    return std::nullopt;
  }
  HandshakeRejection rejection;
  rejection.code = static_cast<uint32_t>(readBigEndian(payload, kRejectCodeAt, 4));
  // The length is read only once the 7-byte header is known to be present, and then checked
  // against what follows it. For example, a 10-byte payload that claims 5 text bytes is refused,
  // since 7 + 5 > 10.
  const size_t length = readBigEndian(payload, kRejectTextLengthAt, 2);
  if (payload.size() < kHandshakeRejectHeaderSize + length) return std::nullopt;
  rejection.text = asText(payload.subspan(kHandshakeRejectHeaderSize, length));
  return rejection;
}

// Both sides must join these parts in this order (label, client nonce, server nonce, server key
// exchange) for a signature to verify.
Bytes serverSignedPart(std::span<const uint8_t> clientNonce, std::span<const uint8_t> serverNonce,
                       std::span<const uint8_t> serverKeyExchange) {
  return joinParts({asBytes(kServerSignLabel), clientNonce, serverNonce, serverKeyExchange});
}

Bytes clientSignedPart(std::span<const uint8_t> clientNonce, std::span<const uint8_t> serverNonce,
                       std::span<const uint8_t> clientKeyExchange,
                       std::span<const uint8_t> serverKeyExchange) {
  // The labels differ, so the client's signed string never equals the server's even when the
  // nonces match; it also covers both key-exchange values, the client's first.
  return joinParts(
      {asBytes(kClientSignLabel), clientNonce, serverNonce, clientKeyExchange, serverKeyExchange});
}

Bytes sealHandshakePacket(uint8_t direction, std::span<const uint8_t> payload) {
  Bytes datagram;
  // With null keys and all counters 0, sealPacket takes the plaintext path and the direction has
  // no effect. It fails only when the payload is over 1,179 bytes or libsodium cannot start.
  if (!sealPacket(PacketType::Handshake, FLAG_PLAINTEXT, 0, 0, 0, direction, nullptr, payload,
                  datagram)) {
    return {};
  }
  return datagram;
}

std::optional<Bytes> openHandshakePacket(uint8_t peerDirection, std::span<const uint8_t> datagram) {
  PacketHeader header;
  Bytes payload;
  // With null keys an encrypted datagram fails here; the check that follows also refuses plaintext
  // packets of any type other than Handshake.
  if (!openPacket(datagram, 0, peerDirection, nullptr, header, payload)) return std::nullopt;
  if (header.type != PacketType::Handshake || (header.flags & FLAG_PLAINTEXT) == 0) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace sondaline
