#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "protocol/command.h"
#include "protocol/connection.h"
#include "protocol/endpoint.h"
#include "protocol/handshake_message.h"
#include "protocol/packet.h"
#include "protocol/udp_socket.h"

namespace sondaline {

// How a connect attempt ended.
struct ConnectResult {
  bool ok = false;
  // The HandshakeReject code when the server refused, else -1.
  int64_t rejectCode = -1;
  // The server's reject text, or why the attempt failed on this side.
  std::string reason;
};

struct VoicePacket {
  PacketType type = PacketType::Voice;
  Bytes payload;
};

// One client of the chat protocol over its own UDP socket: the handshake (Hello and
// Auth resent on loss, proof of work solved, the server's signature checked), then a
// client-role Connection for commands and voice. Synchronous: every wait pumps the
// socket on the calling thread until a condition holds or a timeout passes. Not
// thread-safe.
class ChatClient {
 public:
  // Uses `identity`, or a new one when none is given.
  explicit ChatClient(std::optional<Identity> identity = std::nullopt);
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;
  ~ChatClient();

  // Binds the socket to a local address and port (0 = any free port). The address
  // chooses the peer's source address, so tests can spread clients over 127.0.0.0/8.
  [[nodiscard]] bool open(std::string_view bindAddress = "127.0.0.1", uint16_t port = 0);
  [[nodiscard]] const std::string& lastError() const { return socket_.lastError(); }

  // Runs the handshake and waits for "connected". Hello and Auth are resent every
  // `retryMs` until an answer arrives or `timeoutMs` passes. When `expectedServerKey`
  // is given, a challenge signed by any other identity is refused.
  [[nodiscard]] ConnectResult connect(const Endpoint& server, int64_t timeoutMs = 5000,
                                      std::optional<Bytes> expectedServerKey = std::nullopt,
                                      uint32_t protocolVersion = kProtocolVersion,
                                      int64_t retryMs = 500);

  [[nodiscard]] bool isConnected() const;
  // The Connection's close reason once it closed; empty otherwise.
  [[nodiscard]] std::string closeReason() const;
  // From "connected"; 0 before.
  [[nodiscard]] uint16_t clid() const { return clid_; }
  [[nodiscard]] const Command& connectedInfo() const { return connected_; }
  // The identity key the server proved in its challenge; empty before.
  [[nodiscard]] const Bytes& serverIdentityKey() const { return serverIdentityKey_; }
  [[nodiscard]] const Identity& identity() const { return identity_; }
  // This client's uid as the server computes it.
  [[nodiscard]] std::string uid() const;

  // Queues a command on the reliable stream (sent at once, resent by poll).
  void send(const Command& command);
  // Sends `request` with a fresh "return_code" and waits for the "error" reply that
  // echoes it; other commands that arrive meanwhile are queued. Empty on timeout.
  [[nodiscard]] std::optional<Command> request(Command request, int64_t timeoutMs = 3000);
  // Sends "clientinit" and waits for the first "welcome" or "error", which it removes
  // from the queue and returns. Empty on timeout.
  [[nodiscard]] std::optional<Command> signIn(const Command& clientInit, int64_t timeoutMs = 3000);
  // Removes and returns the first queued command named `name`, pumping until one
  // arrives or the timeout passes.
  [[nodiscard]] std::optional<Command> waitFor(std::string_view name, int64_t timeoutMs = 3000);
  // The queued commands, oldest first; at most 10,000 are kept (oldest dropped).
  [[nodiscard]] std::deque<Command>& notifications() { return notifications_; }

  void sendVoice(PacketType type, std::span<const uint8_t> payload);
  // Received voice packets, oldest first; at most 1,000 are kept.
  [[nodiscard]] std::deque<VoicePacket>& voice() { return voice_; }

  // One pump step: waits up to `waitMs` for the socket, takes what arrived, and runs
  // the Connection's service step.
  void poll(int waitMs = 10);
  // Polls until `done` is true (true) or the timeout passes (false).
  bool pumpUntil(const std::function<bool()>& done, int64_t timeoutMs);
  // Sends "disconnect" and pumps briefly so it can be delivered.
  void disconnect(std::string_view message = "left");

 private:
  enum class Stage { Idle, AwaitChallenge, AwaitConnected, Connected, Failed };

  void receiveAll();
  void handleDatagram(std::span<const uint8_t> datagram);
  void handleHandshakePayload(std::span<const uint8_t> payload);
  void queueCommand(const Command& command);
  // Removes and returns the first queued command `matches` accepts, pumping until one
  // arrives or the timeout passes.
  std::optional<Command> takeFirst(const std::function<bool(const Command&)>& matches,
                                   int64_t timeoutMs);
  void fail(int64_t code, std::string reason);

  Identity identity_;
  UdpSocket socket_;
  Endpoint server_;
  Stage stage_ = Stage::Idle;
  Bytes clientNonce_;
  Bytes helloDatagram_;
  Bytes authDatagram_;
  std::optional<Bytes> expectedServerKey_;
  Bytes serverIdentityKey_;
  std::unique_ptr<Connection> connection_;
  Command connected_;
  uint16_t clid_ = 0;
  ConnectResult failure_;
  std::deque<Command> notifications_;
  std::deque<VoicePacket> voice_;
  uint64_t nextReturnCode_ = 1;
};

}  // namespace sondaline
