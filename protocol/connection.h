#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "protocol/command.h"
#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/replay_window.h"

namespace sondaline {

// Reliable-transport limits, per stream.
inline constexpr size_t kSendWindow = 1024;
inline constexpr size_t kReorderBufferLimit = 1024;
inline constexpr size_t kMaxCommandBytes = 1048576;
inline constexpr uint32_t kDefaultTimeoutMs = 30000;
inline constexpr int64_t kPingIntervalMs = 1000;

// One peer's transport after the handshake: commands travel on two independent
// ordered, acknowledged and retransmitted streams (0 as packet type Command, 1 as
// CommandAlt), voice unreliably, and pings measure the round-trip time. Owns no
// thread and never blocks; the owner feeds it datagrams, calls service() regularly
// and serialises every call. Closing is final and is reported once through onClosed.
//
// Callbacks run synchronously inside receive, service or a send, so onClosed may run
// inside sendCommand. They may send on or close this connection but must not destroy
// it or feed it a datagram. The sender must not call back into this connection from
// sendTo.
class Connection {
 public:
  using Clock = std::function<int64_t()>;
  using CommandHandler = std::function<void(const Command&)>;
  using PacketHandler = std::function<void(PacketType, std::span<const uint8_t>)>;
  using ClosedHandler = std::function<void(const std::string&)>;

  // `sender` must outlive the connection. The clock gives monotonic milliseconds and is
  // read once per public call.
  Connection(DatagramSender& sender, const Endpoint& peer, bool serverRole,
             Clock clock = monotonicMillis);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Until both keys are 32 bytes, commands and acks travel in plaintext form and no
  // pings, pongs or voice are sent. Once they are, plaintext packets are refused.
  void setKeys(const SessionKeys& keys);
  // Written into every packet sealed here.
  void setClientId(uint16_t clientId);
  void setOnCommand(CommandHandler handler);
  // Voice packets (types Voice and VoiceAlt) with their decrypted payload.
  void setOnPacket(PacketHandler handler);
  void setOnClosed(ClosedHandler handler);
  // Silence limit, and the limit for getting one reliable packet acknowledged.
  void setTimeoutMs(uint32_t timeoutMs);

  // Takes one datagram from the peer. Anything that fails to open is dropped, and so is
  // a voice, ping, pong or ack packet whose counter arrived before or lies more than 255
  // behind the newest of its type: a replay must not be relayed or answered again.
  void receive(std::span<const uint8_t> datagram);
  // Sends the command text reliably on stream 0 or 1; other stream numbers and closed
  // connections send nothing. Failures close the connection: "send window overflow"
  // with 1,024 packets in flight, "oversized command" for a text the peer would refuse,
  // "packet encode failed", "packet counter exhausted".
  void sendCommand(const Command& command, int stream = 0);
  // One voice packet (type Voice or VoiceAlt), sent once; dropped when closed, without
  // keys, for other types, or when longer than one packet.
  void sendUnreliable(PacketType type, std::span<const uint8_t> payload);
  // Timeouts, retransmissions and pings.
  void service();
  // The first call wins; calls onClosed with the reason.
  void close(const std::string& reason);

  [[nodiscard]] bool isClosed() const { return closed_; }
  [[nodiscard]] const std::string& closeReason() const { return closeReason_; }
  [[nodiscard]] const Endpoint& peer() const { return peer_; }
  [[nodiscard]] double smoothedRtt() const { return smoothedRtt_; }
  [[nodiscard]] double rttVariance() const { return rttVariance_; }
  // Datagram bytes handed to the sender, retransmissions included.
  [[nodiscard]] uint64_t bytesSent() const { return bytesSent_; }
  // Datagram bytes of packets that opened.
  [[nodiscard]] uint64_t bytesReceived() const { return bytesReceived_; }
  // First transmissions of command fragments.
  [[nodiscard]] uint64_t packetsSent() const { return packetsSent_; }
  [[nodiscard]] uint64_t packetsResent() const { return packetsResent_; }
  [[nodiscard]] int64_t lastReceivedAt() const { return lastReceivedAt_; }
  // Unacknowledged command fragments of a stream (0 for other stream numbers).
  [[nodiscard]] size_t inFlightCount(int stream) const;
  // Fragments of a stream held back until the gap before them is filled.
  [[nodiscard]] size_t reorderedCount(int stream) const;
  // Retransmission delay after `sendCount` transmissions, from the current estimate.
  [[nodiscard]] int64_t retransmitTimeout(uint32_t sendCount) const;

  // For tests only: starts every send counter and stream sequence, in both
  // directions, at `next`, so that counter exhaustion can be reached quickly.
  void setCountersForTest(uint32_t next);

 private:
  struct InFlightPacket {
    Bytes datagram;
    int64_t firstSentAt = 0;
    int64_t nextResendAt = 0;
    uint32_t sendCount = 1;
  };
  struct BufferedFragment {
    Bytes payload;
    bool moreFragments = false;
  };
  // Counters are wider than the 32 bits that travel so that running out is visible
  // instead of wrapping onto a used nonce.
  struct ReliableStream {
    uint64_t nextSendSequence = 0;
    std::map<uint32_t, InFlightPacket> inFlight;
    uint64_t nextExpectedSequence = 0;
    std::map<uint32_t, BufferedFragment> reorderBuffer;
    std::string reassembly;
  };

  [[nodiscard]] const SessionKeys* sealKeys() const;
  void transmit(std::span<const uint8_t> datagram);
  // Trace log of a datagram left unhandled: `what` says why ("replayed").
  void drop(const char* what) const;
  [[nodiscard]] bool takeCounter(PacketType type, uint32_t& counter);
  void sendControl(PacketType type, std::span<const uint8_t> payload, const SessionKeys* keys);
  void sendText(std::string_view text, int stream, int64_t now);
  void receiveReliable(int stream, uint32_t sequence, Bytes&& payload, bool moreFragments);
  void reassemble(int stream, std::span<const uint8_t> fragment, bool moreFragments);
  void receiveAck(int stream, std::span<const uint8_t> payload, int64_t now);
  void receivePong(std::span<const uint8_t> payload, int64_t now);
  void addRttSample(int64_t sampleMs);

  DatagramSender& sender_;
  const Endpoint peer_;
  const uint8_t ownDirection_;
  const uint8_t peerDirection_;
  const Clock clock_;
  SessionKeys keys_;
  uint16_t clientId_ = 0;
  std::array<uint64_t, kPacketTypeCount> sendCounters_{};
  // Used for the unreliable types; reliable packets have their streams.
  std::array<ReplayWindow, kPacketTypeCount> receiveWindows_{};
  std::array<ReliableStream, 2> streams_;
  int64_t lastReceivedAt_ = 0;
  int64_t lastPingAt_ = 0;
  uint32_t timeoutMs_ = kDefaultTimeoutMs;
  double smoothedRtt_ = 200.0;
  double rttVariance_ = 100.0;
  bool hasRttSample_ = false;
  uint64_t bytesSent_ = 0;
  uint64_t bytesReceived_ = 0;
  uint64_t packetsSent_ = 0;
  uint64_t packetsResent_ = 0;
  bool closed_ = false;
  std::string closeReason_;
  CommandHandler onCommand_;
  PacketHandler onPacket_;
  ClosedHandler onClosed_;
  // Reused by sendControl; grows to the longest unreliable datagram sent.
  Bytes sealScratch_;
  // Reused by receive for the opened payload; a command fragment held for reordering
  // takes its bytes with it.
  Bytes openScratch_;
};

}  // namespace sondaline
