#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/udp_socket.h"

namespace sondaline {

// A client that speaks the wire by hand, for attacks a well-behaved client cannot make:
// it keeps the Auth it sent (to replay it elsewhere), chooses the sequence numbers of
// its command fragments (to leave gaps), and never acknowledges or reads anything the
// server sends after the handshake. Not thread-safe.
class RawSession {
 public:
  RawSession();

  // Binds the socket; false with lastError() set.
  [[nodiscard]] bool open(std::string_view address, uint16_t port = 0);
  [[nodiscard]] const std::string& lastError() const { return socket_.lastError(); }
  [[nodiscard]] UdpSocket& socket() { return socket_; }

  // Hello, Challenge, Auth; waits for the server's first encrypted packet (its
  // "connected"), which shows the Auth was taken. False with `error` set on a reject,
  // a bad challenge or no answer within `timeoutMs`.
  [[nodiscard]] bool handshake(const Endpoint& server, int64_t timeoutMs, std::string& error);
  // The sealed Auth datagram the handshake sent; empty before.
  [[nodiscard]] const Bytes& authDatagram() const { return authDatagram_; }

  // Sends `text` as one command on stream 0 from the next sequence number on, once,
  // fragmented as the transport does. False when a fragment cannot be sealed.
  bool sendCommandText(std::string_view text);
  // Skips `count` sequence numbers: what follows waits in the server's reorder buffer.
  void skipSequences(uint32_t count) { nextSequence_ += count; }
  // Sends `count` full-size fragments that all say more follows, so they are held for
  // reassembly and never complete.
  bool sendOpenFragments(uint32_t count);
  // Reads and drops whatever the server sent, without acknowledging it.
  void discardIncoming();

 private:
  bool sendFragment(std::span<const uint8_t> fragment, bool more);

  Identity identity_;
  UdpSocket socket_;
  Endpoint server_;
  SessionKeys keys_;
  Bytes authDatagram_;
  uint32_t nextSequence_ = 0;
};

}  // namespace sondaline
