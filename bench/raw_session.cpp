/*
 * Implements a hand-driven client session. handshake sends a Hello, answers the first acceptable
 * Challenge by deriving session keys and sealing an Auth, and resends whichever datagram is
 * current until the server's first non-handshake packet arrives. The keys_, server_ and
 * authDatagram_ it leaves behind feed sendFragment, which seals each command fragment with the
 * next value of nextSequence_. sendCommandText, sendOpenFragments and skipSequences all advance
 * that one counter, so the order of calls fixes the sequence numbers the server sees. handshake
 * must succeed before any fragment is sent.
 */
#include "bench/raw_session.h"

#include <array>

#include "base/clock.h"
#include "client/handshake.h"
#include "crypto/key_exchange.h"
#include "crypto/random.h"
#include "protocol/handshake_message.h"

namespace sondaline {
namespace {

// A lost Hello or Auth is resent at this interval until the deadline passes.
constexpr int64_t kResendMs = 500;
// Challenges demanding more proof-of-work than this are dropped, so solving time stays bounded.
constexpr int kMaxAcceptedDifficulty = 24;

}  // namespace

RawSession::RawSession() : identity_(Identity::generate()) {}

bool RawSession::open(std::string_view address, uint16_t port) {
  return socket_.open(address, port);
}

bool RawSession::handshake(const Endpoint& server, int64_t timeoutMs, std::string& error) {
  server_ = server;
  const Bytes clientNonce = randomBytes(kHandshakeNonceSize);
  const Bytes hello = sealHandshakePayload(buildHelloPayload(kProtocolVersion, clientNonce));
  const int64_t deadline = monotonicMillis() + timeoutMs;
  // Zero makes the first pass send at once; it is reset to zero after the Auth is built so the
  // Auth also goes out immediately.
  int64_t nextSend = 0;
  std::array<uint8_t, kMaxDatagramSize> buffer{};
  while (monotonicMillis() < deadline) {
    const int64_t now = monotonicMillis();
    // Sends the Auth once it exists, otherwise the Hello.
    if (now >= nextSend) {
      (void)socket_.sendTo(server_, authDatagram_.empty() ? hello : authDatagram_);
      nextSend = now + kResendMs;
    }
    // Waits in 10 ms steps so the resend timer and the deadline keep being checked.
    if (!socket_.waitReadable(10)) continue;
    Endpoint from;
    const int length = socket_.receive(buffer.data(), buffer.size(), from);
    if (length <= 0 || !(from == server_)) continue;
    const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(length));
    const std::optional<PacketHeader> header = peekHeader(datagram);
    if (!header) continue;
    // A sealed packet that arrives before any Auth was sent is not taken as success.
    if (header->type != PacketType::Handshake) {
      // The first sealed packet: the server made a client of us.
      if (!authDatagram_.empty()) return true;
      continue;
    }
    const std::optional<Bytes> payload = openHandshakePacket(datagram);
    if (!payload) continue;
    // A reject ends the handshake at any stage, even after the Auth went out.
    if (const std::optional<HandshakeRejection> reject = parseReject(*payload)) {
      error = "refused: " + reject->text;
      return false;
    }
    // Once an Auth exists, later challenges are ignored so keys_ and the Auth stay fixed.
    if (!authDatagram_.empty()) continue;
    const std::optional<HandshakeChallenge> challenge = parseChallenge(*payload);
    // The challenge must echo this Hello's nonce, carry a valid signature and ask for acceptable
    // difficulty; anything else is silently skipped.
    if (!challenge || challenge->clientNonce != clientNonce ||
        !challengeSignatureValid(*challenge) || challenge->difficulty > kMaxAcceptedDifficulty) {
      continue;
    }
    const KeyExchangePair exchange = makeKeyExchangePair();
    const std::optional<SessionKeys> keys =
        clientSessionKeys(exchange, challenge->serverKeyExchange);
    if (!keys) {
      error = "unusable key-exchange key";
      return false;
    }
    keys_ = *keys;
    const uint64_t work = solveProofOfWork(challenge->cookie, challenge->difficulty);
    authDatagram_ = sealHandshakePayload(buildAuthPayload(*challenge, work, exchange, identity_));
    nextSend = 0;
  }
  error = "no answer from the server";
  return false;
}

bool RawSession::sendFragment(std::span<const uint8_t> fragment, bool more) {
  const uint32_t sequence = nextSequence_++;
  Bytes datagram;
  // The 32-bit sequence is split across two header fields: 0x12345 goes out as 0x2345 and 1. The
  // number is consumed even when sealing fails.
  if (!sealPacket(PacketType::Command, more ? FLAG_MORE_FRAGMENTS : 0,
                  static_cast<uint16_t>(sequence & 0xFFFF), 0, sequence >> 16, kClientDirection,
                  &keys_, fragment, datagram)) {
    return false;
  }
  (void)socket_.sendTo(server_, datagram);
  return true;
}

bool RawSession::sendCommandText(std::string_view text) {
  const auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Empty text still sends a single empty final fragment.
  if (bytes.empty()) return sendFragment(bytes, false);
  for (size_t at = 0; at < bytes.size(); at += kMaxPacketPayload) {
    const size_t length = std::min(kMaxPacketPayload, bytes.size() - at);
    // Every chunk except the last says more follows: text of 2.5 payloads gives three fragments
    // flagged true, true, false.
    if (!sendFragment(bytes.subspan(at, length), at + length < bytes.size())) return false;
  }
  return true;
}

bool RawSession::sendOpenFragments(uint32_t count) {
  const Bytes filler(kMaxPacketPayload, 'f');
  for (uint32_t i = 0; i < count; ++i) {
    if (!sendFragment(filler, true)) return false;
  }
  return true;
}

void RawSession::discardIncoming() {
  std::array<uint8_t, kMaxDatagramSize> buffer{};
  Endpoint from;
  // Drops datagrams until receive returns 0 or less, never acknowledging any of them.
  while (socket_.receive(buffer.data(), buffer.size(), from) > 0) {
  }
}

}  // namespace sondaline
