/*
 * Sends a handshake hello from a fresh UDP socket, resends it every kResendMs until the deadline,
 * and returns the server identity from the first challenge that comes from the same endpoint,
 * echoes this call's random nonce and carries a valid signature.
 */
#include "tools/server_key_probe.h"

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "client/handshake.h"
#include "crypto/random.h"
#include "protocol/packet.h"
#include "protocol/udp_socket.h"

namespace sondaline {
namespace {

constexpr int64_t kResendMs = 500;

}  // namespace

std::optional<Bytes> probeServerKey(const Endpoint& server, int64_t timeoutMs) {
  UdpSocket socket;
  if (!socket.open("", 0)) return std::nullopt;
  const Bytes nonce = randomBytes(kHandshakeNonceSize);
  const Bytes hello = sealHandshakePayload(buildHelloPayload(kProtocolVersion, nonce));
  std::array<uint8_t, kMaxDatagramSize> buffer;
  const int64_t deadline = monotonicMillis() + timeoutMs;
  int64_t nextSend = 0;
  for (int64_t now = monotonicMillis(); now < deadline; now = monotonicMillis()) {
    if (now >= nextSend) {
      (void)socket.sendTo(server, hello);
      nextSend = now + kResendMs;
    }
    // Waits until the next resend or the deadline, whichever comes first; a timeout just loops
    // round to resend.
    if (!socket.waitReadable(static_cast<int>(std::min(nextSend, deadline) - now))) continue;
    // Drains every queued datagram; those from other endpoints, or that fail to open or parse, are
    // skipped.
    for (;;) {
      Endpoint from;
      const int length = socket.receive(buffer.data(), buffer.size(), from);
      if (length <= 0) break;
      if (!(from == server)) continue;
      const std::optional<Bytes> payload =
          openHandshakePacket(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length)));
      if (!payload) continue;
      const std::optional<HandshakeChallenge> challenge = parseChallenge(*payload);
      // The nonce check ties the challenge to this hello, so a challenge answering some other
      // hello is not taken.
      if (challenge && challenge->clientNonce == nonce && challengeSignatureValid(*challenge)) {
        return challenge->serverIdentity;
      }
    }
  }
  return std::nullopt;
}

}  // namespace sondaline
