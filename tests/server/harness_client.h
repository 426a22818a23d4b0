#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/chat_client.h"
#include "crypto/identity.h"
#include "protocol/command.h"
#include "protocol/packet.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {

// A client on the harness's in-memory wire with the calls tests make on a ChatClient,
// so a handler test reads the same over the harness as over sockets. Every wait is one
// pump: the wire loses nothing, so what will arrive has arrived once it is quiet.
class HarnessClient {
 public:
  // `harness` and `peer` must outlive the client.
  HarnessClient(ServerHarness& harness, TestPeer& peer);
  // The peer stays on the wire (the server may still send to it); what it receives
  // from now on goes to the peer's own list instead of this object.
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // Runs the handshake; the reject code and text when the server refused.
  [[nodiscard]] ConnectResult connect();
  // Connected, and the server still has this client and it is not leaving.
  [[nodiscard]] bool isConnected() const;
  [[nodiscard]] uint16_t clid() const { return clid_; }
  [[nodiscard]] const Identity& identity() const { return peer_.identity; }
  [[nodiscard]] std::string uid() const;
  [[nodiscard]] TestPeer& peer() { return peer_; }

  // Queues a command on the reliable stream and delivers it.
  void send(const Command& command);
  // Sends `request` with a fresh "return_code" and returns the "error" reply that
  // echoes it; other commands stay queued.
  [[nodiscard]] std::optional<Command> request(Command request);
  // Sends "clientinit" and removes and returns the first "welcome" or "error".
  [[nodiscard]] std::optional<Command> signIn(const Command& clientInit);
  // Removes and returns the first queued command named `name`.
  [[nodiscard]] std::optional<Command> waitFor(std::string_view name);
  [[nodiscard]] std::deque<Command>& notifications() { return notifications_; }

  void sendVoice(PacketType type, std::span<const uint8_t> payload);
  [[nodiscard]] std::deque<VoicePacket>& voice() { return voice_; }

  // Pumps, then says whether `done` holds (the time limit of a socket test has no
  // meaning here).
  bool pumpUntil(const std::function<bool()>& done, int64_t timeoutMs = 0);
  // Sends "disconnect" and delivers it.
  void disconnect(std::string_view message = "left");

 private:
  [[nodiscard]] std::optional<Command> takeFirst(
      const std::function<bool(const Command&)>& matches);

  ServerHarness& harness_;
  TestPeer& peer_;
  uint16_t clid_ = 0;
  std::deque<Command> notifications_;
  std::deque<VoicePacket> voice_;
  uint64_t nextReturnCode_ = 1;
};

}  // namespace sondaline::test
