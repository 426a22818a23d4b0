#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "crypto/key_exchange.h"
#include "protocol/handshake_message.h"
#include "protocol/packet.h"

namespace sondaline {

// The client's side of the handshake, without any I/O: sealing what it sends, opening
// what the server sends, checking the Challenge and answering it. The message layout
// itself is shared with the server in protocol/handshake_message.h.

// A sealed plaintext handshake packet as a client sends it.
[[nodiscard]] Bytes sealHandshakePayload(std::span<const uint8_t> payload);
// The payload of a handshake packet from the server that opens and carries
// FLAG_PLAINTEXT; empty otherwise.
[[nodiscard]] std::optional<Bytes> openHandshakePacket(std::span<const uint8_t> datagram);

// The server's signature over its label, both nonces and its key-exchange key, checked
// with the identity key the challenge itself names.
[[nodiscard]] bool challengeSignatureValid(const HandshakeChallenge& challenge);
// The first nonce from 0 whose proof-of-work hash over the cookie has `bits` leading
// zero bits.
[[nodiscard]] uint64_t solveProofOfWork(std::span<const uint8_t> cookie, int bits);
// An Auth with the echoed nonces and cookie, the work nonce, the client's keys and its
// signature over the label, both nonces, its key-exchange key and the server's.
[[nodiscard]] Bytes buildAuthPayload(const HandshakeChallenge& challenge, uint64_t workNonce,
                                     const KeyExchangePair& keyExchange, const Identity& identity);

}  // namespace sondaline
