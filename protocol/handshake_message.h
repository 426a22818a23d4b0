#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace sondaline {

// The handshake messages as they travel in the payload of a plaintext Handshake packet.
// The first payload byte names the kind; multi-byte integers are big-endian. This is
// only the layout: the checks on what a message says belong to the server and client.

// The protocol version a Hello must carry.
inline constexpr uint32_t kProtocolVersion = 2;

inline constexpr uint8_t kHandshakeHello = 0;
inline constexpr uint8_t kHandshakeChallenge = 1;
inline constexpr uint8_t kHandshakeAuth = 2;
inline constexpr uint8_t kHandshakeReject = 4;

// Field sizes. The key and signature sizes are those of the crypto folder's X25519,
// Ed25519 and MAC; the server checks they agree.
inline constexpr size_t kHandshakeNonceSize = 16;
inline constexpr size_t kHandshakeCookieSize = 32;
inline constexpr size_t kHandshakeKeySize = 32;
inline constexpr size_t kHandshakeSignatureSize = 64;

inline constexpr size_t kHandshakeHelloSize = 21;
inline constexpr size_t kHandshakeChallengeSize = 194;
inline constexpr size_t kHandshakeAuthSize = 209;
inline constexpr size_t kHandshakeRejectHeaderSize = 7;

// Field offsets of a Hello.
inline constexpr size_t kHelloVersionAt = 1;
inline constexpr size_t kHelloClientNonceAt = 5;

// Field offsets of a Challenge.
inline constexpr size_t kChallengeClientNonceAt = 1;
inline constexpr size_t kChallengeServerNonceAt = 17;
inline constexpr size_t kChallengeCookieAt = 33;
inline constexpr size_t kChallengeDifficultyAt = 65;
inline constexpr size_t kChallengeKeyExchangeAt = 66;
inline constexpr size_t kChallengeIdentityAt = 98;
inline constexpr size_t kChallengeSignatureAt = 130;

// Field offsets of an Auth. The 8 bytes at kAuthReservedAt are sent as zero and not read.
inline constexpr size_t kAuthClientNonceAt = 1;
inline constexpr size_t kAuthServerNonceAt = 17;
inline constexpr size_t kAuthCookieAt = 33;
inline constexpr size_t kAuthWorkNonceAt = 65;
inline constexpr size_t kAuthKeyExchangeAt = 73;
inline constexpr size_t kAuthIdentityAt = 105;
inline constexpr size_t kAuthReservedAt = 137;
inline constexpr size_t kAuthSignatureAt = 145;

// Field offsets of a Reject; the text follows the length.
inline constexpr size_t kRejectCodeAt = 1;
inline constexpr size_t kRejectTextLengthAt = 5;

// What each side signs: its label, then the fields listed with serverSignedPart and
// clientSignedPart.
inline constexpr std::string_view kServerSignLabel = "SONDAL-S2";
inline constexpr std::string_view kClientSignLabel = "SONDAL-C2";

struct HandshakeHello {
  uint32_t version = 0;
  Bytes clientNonce;  // 16
};

struct HandshakeChallenge {
  Bytes clientNonce;        // 16, echoed from the Hello
  Bytes serverNonce;        // 16
  Bytes cookie;             // 32
  int difficulty = 0;       // leading zero bits the proof of work needs
  Bytes serverKeyExchange;  // 32, X25519
  Bytes serverIdentity;     // 32, Ed25519
  Bytes signature;          // 64
};

struct HandshakeAuth {
  Bytes clientNonce;  // 16, echoed from the Challenge
  Bytes serverNonce;  // 16, echoed from the Challenge
  Bytes cookie;       // 32, echoed from the Challenge
  uint64_t workNonce = 0;
  Bytes clientKeyExchange;  // 32, X25519
  Bytes clientIdentity;     // 32, Ed25519
  Bytes signature;          // 64
};

struct HandshakeRejection {
  uint32_t code = 0;
  std::string text;
};

// The builders write the fields as given; each field must have the size noted in its
// struct for the message to have its fixed size.
[[nodiscard]] Bytes buildHelloPayload(uint32_t version, std::span<const uint8_t> clientNonce);
[[nodiscard]] Bytes buildChallengePayload(const HandshakeChallenge& challenge);
[[nodiscard]] Bytes buildAuthPayload(const HandshakeAuth& auth);
// The text is cut on a character boundary so the payload fits one packet.
[[nodiscard]] Bytes buildRejectPayload(uint32_t code, std::string_view text);

// Empty unless the payload is a Hello of at least 21 bytes; bytes after the nonce are
// ignored.
[[nodiscard]] std::optional<HandshakeHello> parseHello(std::span<const uint8_t> payload);
// Empty unless the payload is a Challenge of exactly 194 bytes.
[[nodiscard]] std::optional<HandshakeChallenge> parseChallenge(std::span<const uint8_t> payload);
// Empty unless the payload is an Auth of at least 209 bytes; bytes after the signature
// are ignored.
[[nodiscard]] std::optional<HandshakeAuth> parseAuth(std::span<const uint8_t> payload);
// Empty unless the payload is a Reject whose text length fits the payload.
[[nodiscard]] std::optional<HandshakeRejection> parseReject(std::span<const uint8_t> payload);

// The bytes the server signs in a Challenge.
[[nodiscard]] Bytes serverSignedPart(std::span<const uint8_t> clientNonce,
                                     std::span<const uint8_t> serverNonce,
                                     std::span<const uint8_t> serverKeyExchange);
// The bytes the client signs in an Auth.
[[nodiscard]] Bytes clientSignedPart(std::span<const uint8_t> clientNonce,
                                     std::span<const uint8_t> serverNonce,
                                     std::span<const uint8_t> clientKeyExchange,
                                     std::span<const uint8_t> serverKeyExchange);

// A plaintext Handshake packet around `payload`, sealed with the sender's direction
// (kServerDirection or kClientDirection); empty when it cannot be sealed.
[[nodiscard]] Bytes sealHandshakePacket(uint8_t direction, std::span<const uint8_t> payload);
// The payload of a datagram from the peer of `peerDirection` when it opens as a
// Handshake packet carrying FLAG_PLAINTEXT; empty otherwise.
[[nodiscard]] std::optional<Bytes> openHandshakePacket(uint8_t peerDirection,
                                                       std::span<const uint8_t> datagram);

}  // namespace sondaline
