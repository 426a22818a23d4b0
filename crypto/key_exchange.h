#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "protocol/packet.h"

namespace sondaline {

inline constexpr size_t kKeyExchangeKeySize = 32;

// A short-lived X25519 pair, 32 bytes each.
struct KeyExchangePair {
  Bytes publicKey;
  Bytes secretKey;
};

[[nodiscard]] KeyExchangePair makeKeyExchangePair();

// The server's session keys for one client; its transmit key is the client's receive
// key. Empty when a key has the wrong size or the peer's key is unacceptable.
[[nodiscard]] std::optional<SessionKeys> serverSessionKeys(
    const KeyExchangePair& server, std::span<const uint8_t> clientPublicKey);
// The client's side of the same exchange.
[[nodiscard]] std::optional<SessionKeys> clientSessionKeys(
    const KeyExchangePair& client, std::span<const uint8_t> serverPublicKey);

}  // namespace sondaline
