#include "client/handshake.h"

#include <string_view>

#include "crypto/proof_of_work.h"

namespace sondaline {
namespace {

constexpr uint8_t kHello = 0;
constexpr uint8_t kChallenge = 1;
constexpr uint8_t kAuth = 2;
constexpr uint8_t kReject = 4;
constexpr size_t kChallengeSize = 194;
constexpr std::string_view kServerSignLabel = "SONDAL-S2";
constexpr std::string_view kClientSignLabel = "SONDAL-C2";

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendBigEndian(Bytes& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

Bytes slice(std::span<const uint8_t> bytes, size_t at, size_t count) {
  const auto part = bytes.subspan(at, count);
  return Bytes(part.begin(), part.end());
}

}  // namespace

Bytes sealHandshakePayload(std::span<const uint8_t> payload) {
  Bytes datagram;
  if (!sealPacket(PacketType::Handshake, FLAG_PLAINTEXT, 0, 0, 0, kClientDirection, nullptr,
                  payload, datagram)) {
    return {};
  }
  return datagram;
}

std::optional<Bytes> openHandshakePacket(std::span<const uint8_t> datagram) {
  PacketHeader header;
  Bytes payload;
  if (!openPacket(datagram, 0, kServerDirection, nullptr, header, payload)) return std::nullopt;
  if (header.type != PacketType::Handshake || (header.flags & FLAG_PLAINTEXT) == 0) {
    return std::nullopt;
  }
  return payload;
}

Bytes buildHelloPayload(uint32_t version, std::span<const uint8_t> clientNonce) {
  Bytes hello{kHello};
  appendBigEndian(hello, version, 4);
  append(hello, clientNonce);
  return hello;
}

std::optional<HandshakeChallenge> parseChallenge(std::span<const uint8_t> payload) {
  if (payload.size() != kChallengeSize || payload[0] != kChallenge) return std::nullopt;
  HandshakeChallenge challenge;
  challenge.clientNonce = slice(payload, 1, 16);
  challenge.serverNonce = slice(payload, 17, 16);
  challenge.cookie = slice(payload, 33, 32);
  challenge.difficulty = payload[65];
  challenge.serverKeyExchange = slice(payload, 66, 32);
  challenge.serverIdentity = slice(payload, 98, 32);
  challenge.signature = slice(payload, 130, 64);
  return challenge;
}

std::optional<HandshakeRejection> parseReject(std::span<const uint8_t> payload) {
  if (payload.size() < 7 || payload[0] != kReject) return std::nullopt;
  HandshakeRejection rejection;
  rejection.code = (uint32_t{payload[1]} << 24) | (uint32_t{payload[2]} << 16) |
                   (uint32_t{payload[3]} << 8) | uint32_t{payload[4]};
  const size_t length = (size_t{payload[5]} << 8) | size_t{payload[6]};
  if (payload.size() < 7 + length) return std::nullopt;
  rejection.text = asText(payload.subspan(7, length));
  return rejection;
}

bool challengeSignatureValid(const HandshakeChallenge& challenge) {
  Bytes signedPart(kServerSignLabel.begin(), kServerSignLabel.end());
  append(signedPart, challenge.clientNonce);
  append(signedPart, challenge.serverNonce);
  append(signedPart, challenge.serverKeyExchange);
  return verifyDetached(signedPart, challenge.signature, challenge.serverIdentity);
}

uint64_t solveProofOfWork(std::span<const uint8_t> cookie, int bits, uint64_t start) {
  uint64_t nonce = start;
  while (!proofOfWorkOk(cookie, nonce, bits)) ++nonce;
  return nonce;
}

Bytes buildAuthPayload(const HandshakeChallenge& challenge, uint64_t workNonce,
                       const KeyExchangePair& keyExchange, const Identity& identity) {
  Bytes signedPart(kClientSignLabel.begin(), kClientSignLabel.end());
  append(signedPart, challenge.clientNonce);
  append(signedPart, challenge.serverNonce);
  append(signedPart, keyExchange.publicKey);
  append(signedPart, challenge.serverKeyExchange);
  const Bytes signature = signDetached(signedPart, identity.secretKey).value_or(Bytes(64, 0));

  Bytes auth{kAuth};
  append(auth, challenge.clientNonce);
  append(auth, challenge.serverNonce);
  append(auth, challenge.cookie);
  appendBigEndian(auth, workNonce, 8);
  append(auth, keyExchange.publicKey);
  append(auth, identity.publicKey);
  appendBigEndian(auth, 0, 8);  // not interpreted by the server
  append(auth, signature);
  return auth;
}

}  // namespace sondaline
