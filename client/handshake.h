#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "crypto/key_exchange.h"
#include "protocol/packet.h"

namespace sondaline {

// The client's side of the handshake messages, without any I/O. Each side only builds
// what it sends and reads what it receives, so the server's codec is a separate one.

inline constexpr uint32_t kClientProtocolVersion = 2;
inline constexpr size_t kHandshakeNonceSize = 16;

// What a HandshakeChallenge carries.
struct HandshakeChallenge {
  Bytes clientNonce;        // 16, echoed from the Hello
  Bytes serverNonce;        // 16
  Bytes cookie;             // 32
  int difficulty = 0;       // leading zero bits the proof of work needs
  Bytes serverKeyExchange;  // 32, X25519
  Bytes serverIdentity;     // 32, Ed25519
  Bytes signature;          // 64
};

struct HandshakeRejection {
  uint32_t code = 0;
  std::string text;
};

// A sealed plaintext handshake packet as a client sends it.
[[nodiscard]] Bytes sealHandshakePayload(std::span<const uint8_t> payload);
// The payload of a handshake packet that opens and carries FLAG_PLAINTEXT; empty otherwise.
[[nodiscard]] std::optional<Bytes> openHandshakePacket(std::span<const uint8_t> datagram);

// Kind 0, version, nonce.
[[nodiscard]] Bytes buildHelloPayload(uint32_t version, std::span<const uint8_t> clientNonce);
// Empty unless the payload is a Challenge of exactly 194 bytes.
[[nodiscard]] std::optional<HandshakeChallenge> parseChallenge(std::span<const uint8_t> payload);
// Empty unless the payload is a Reject whose text length fits the payload.
[[nodiscard]] std::optional<HandshakeRejection> parseReject(std::span<const uint8_t> payload);
// The server's signature over its label, both nonces and its key-exchange key, checked
// with the identity key the challenge itself names.
[[nodiscard]] bool challengeSignatureValid(const HandshakeChallenge& challenge);
// The first nonce from `start` whose proof-of-work hash over the cookie has `bits`
// leading zero bits.
[[nodiscard]] uint64_t solveProofOfWork(std::span<const uint8_t> cookie, int bits,
                                        uint64_t start = 0);
// Kind 2 with the echoed nonces and cookie, the work nonce, the client's keys and its
// signature over the label, both nonces, its key-exchange key and the server's.
[[nodiscard]] Bytes buildAuthPayload(const HandshakeChallenge& challenge, uint64_t workNonce,
                                     const KeyExchangePair& keyExchange, const Identity& identity);

}  // namespace sondaline
