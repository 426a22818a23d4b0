#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "protocol/command.h"
#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/replay_window.h"
#include "protocol/transport_budget.h"

namespace sondaline {

// Reliable-transport limits, per stream.
inline constexpr size_t kSendWindow = 1024;
inline constexpr size_t kReorderBufferLimit = 1024;
inline constexpr size_t kMaxCommandBytes = 1048576;
inline constexpr uint32_t kDefaultTimeoutMs = 30000;
inline constexpr int64_t kPingIntervalMs = 1000;
// Sent fragments that get no new acknowledgement for this long close the connection,
// even while the peer keeps sending other packets: it takes data and never confirms it.
inline constexpr int64_t kNoProgressTimeoutMs = 5000;
// Fragments in the network at once, both streams together. The window starts at the
// initial size and grows with every acknowledgement (by one until the first loss, then
// by one per window) up to the cap. A round of timeouts halves it, not below the loss
// floor while acknowledgements still arrive, and cuts it to the minimum after a round in
// which none did. Resends wait for room in it like new fragments, so a peer that stops
// acknowledging gets a trickle, not every unacknowledged fragment per service pass.
inline constexpr size_t kInitialCongestionWindow = 16;
inline constexpr size_t kLossFloorCongestionWindow = 8;
inline constexpr size_t kMinCongestionWindow = 2;
inline constexpr size_t kMaxCongestionWindow = 128;
// Charged per buffered fragment on top of its bytes, for the bookkeeping around it, so
// that a flood of empty fragments is not free.
inline constexpr size_t kFragmentOverheadBytes = 64;

// What one connection may hold in its buffers. Bytes count with their per-fragment
// overhead.
struct ConnectionLimits {
  // Longest command accepted from the peer, per stream. A longer one closes the
  // connection with "oversized command": no peer of ours sends one.
  size_t commandBytes = kMaxCommandBytes;
  // Fragments held until the gap before them fills, both streams together. Past this a
  // fragment is dropped unacknowledged and the peer resends it. Leaves room for a full
  // congestion window.
  size_t reorderBytes = size_t{256} << 10;
  // Commands waiting to be sent or acknowledged, both streams together, as sealed
  // datagrams. A command that does not fit closes the connection with "send window
  // overflow": the peer is not taking what it is sent. Holds a 1 MiB command.
  size_t sendQueueBytes = size_t{2} << 20;
  // What the connection holds up to this is not charged to the shared TransportBudget,
  // only what it holds beyond: peers that hoard the budget then cannot starve one that
  // holds little (a channel list, a history page), which would otherwise be closed.
  size_t unchargedBytes = size_t{128} << 10;
};

// The defaults: a signed-in peer.
inline constexpr ConnectionLimits kSignedInLimits{};
// A peer that has not signed in sends one short command and is sent little.
inline constexpr ConnectionLimits kBeforeSignInLimits{
    .commandBytes = 4096, .reorderBytes = 16384, .sendQueueBytes = 32768, .unchargedBytes = 16384};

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
  // Gives back to the budget what the connection still holds.
  ~Connection();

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
  // Applies to what arrives or is sent from now on; what is already held stays. The
  // budget's charge follows the new unchargedBytes; if it cannot, the connection closes
  // with "transport budget exhausted".
  void setLimits(const ConnectionLimits& limits);
  // Charges what the connection buffers beyond the limits' unchargedBytes to `budget`
  // as well (nullptr: no shared budget). The budget must outlive the connection or be
  // replaced first. What is already held moves to the new budget; if it does not fit,
  // the connection closes with "transport budget exhausted".
  void setBudget(TransportBudget* budget);

  // Takes one datagram from the peer. Anything that fails to open is dropped, and so is
  // a voice, ping, pong or ack packet whose counter arrived before or lies more than 255
  // behind the newest of its type: a replay must not be relayed or answered again.
  void receive(std::span<const uint8_t> datagram);
  // Queues the command text reliably on stream 0 or 1 and sends what the congestion
  // window allows; other stream numbers and closed connections send nothing. A command
  // is queued whole or not at all. Failures close the connection: "send window overflow"
  // with 1,024 packets of the stream unacknowledged or the send queue over its limit,
  // "transport budget exhausted" when the shared budget cannot hold it, "oversized
  // command" for a text the peer would refuse, "packet encode failed", "packet counter
  // exhausted".
  void sendCommand(const Command& command, int stream = 0);
  // The same for a command already in its text form (Command::toText), so that one
  // command sent to many peers is rendered once; what travels is identical.
  void sendCommandText(std::string_view text, int stream = 0);
  // One voice packet (type Voice or VoiceAlt), sent once; dropped when closed, without
  // keys, for other types, or when longer than one packet.
  void sendUnreliable(PacketType type, std::span<const uint8_t> payload);
  // Timeouts, retransmissions and pings. Closes with "connection timed out" after the
  // silence limit, "no acknowledgement progress" after kNoProgressTimeoutMs, "packet
  // delivery failed" when a fragment is still unacknowledged after the silence limit.
  void service();
  // The first call wins: frees every buffer, then calls onClosed with the reason.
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
  // Unacknowledged command fragments of a stream, sent or still waiting for the window
  // (0 for other stream numbers).
  [[nodiscard]] size_t inFlightCount(int stream) const;
  // Bytes of sealed fragments waiting to be sent or acknowledged, both streams, with
  // their overhead: what sendQueueBytes limits. A sender of state can hold back while
  // this is high.
  [[nodiscard]] size_t sendQueueBytes() const { return sendQueueBytes_; }
  // Everything this connection holds and charges to its budget.
  [[nodiscard]] size_t bufferedBytes() const { return heldBytes_; }
  [[nodiscard]] size_t congestionWindow() const { return static_cast<size_t>(window_); }
  [[nodiscard]] const ConnectionLimits& limits() const { return limits_; }
  // Fragments of a stream held back until the gap before them is filled.
  [[nodiscard]] size_t reorderedCount(int stream) const;
  // Their bytes with overhead, both streams: what reorderBytes limits.
  [[nodiscard]] size_t reorderedBytes() const { return reorderBytes_; }
  // Retransmission delay of a fragment that has timed out `timeouts` times before, from
  // the current round-trip estimate.
  [[nodiscard]] int64_t retransmitTimeout(uint32_t timeouts) const;

  // For tests only: starts every send counter and stream sequence, in both
  // directions, at `next`, so that counter exhaustion can be reached quickly.
  void setCountersForTest(uint32_t next);

 private:
  struct InFlightPacket {
    Bytes datagram;
    int64_t firstSentAt = 0;
    int64_t lastSentAt = 0;
    int64_t nextResendAt = 0;
    uint32_t sendCount = 0;  // 0 until the window lets it out
    bool inNetwork = false;  // sent, and neither acknowledged nor timed out since
  };
  struct BufferedFragment {
    Bytes payload;
    bool moreFragments = false;
  };
  // Counters are wider than the 32 bits that travel so that running out is visible
  // instead of wrapping onto a used nonce.
  struct ReliableStream {
    uint64_t nextSendSequence = 0;
    // Every unacknowledged fragment; those from nextUnsent on were never sent.
    std::map<uint32_t, InFlightPacket> inFlight;
    uint64_t nextUnsent = 0;
    // Timed out and waiting for room in the window, resent lowest first.
    std::set<uint32_t> lost;
    uint64_t nextExpectedSequence = 0;
    std::map<uint32_t, BufferedFragment> reorderBuffer;
    // The fragments so far of the command being reassembled, and their payload bytes.
    std::vector<Bytes> reassembly;
    size_t reassemblyBytes = 0;
  };

  [[nodiscard]] const SessionKeys* sealKeys() const;
  void transmit(std::span<const uint8_t> datagram);
  // Trace log of a datagram left unhandled: `what` says why ("replayed").
  void drop(const char* what) const;
  [[nodiscard]] bool takeCounter(PacketType type, uint32_t& counter);
  void sendControl(PacketType type, std::span<const uint8_t> payload, const SessionKeys* keys);
  void sendText(std::string_view text, int stream, int64_t now);
  // Sends waiting fragments, resends first, while the window has room.
  void pump(int64_t now);
  void transmitFragment(InFlightPacket& packet, int64_t now);
  void growWindow();
  // Holds `bytes` more, charging the budget with what goes beyond the limits'
  // unchargedBytes; false (nothing held) when the budget cannot take it.
  [[nodiscard]] bool reserve(size_t bytes);
  void release(size_t bytes);
  // What holding `held` bytes charges to the budget.
  [[nodiscard]] size_t chargedFor(size_t held) const;
  void receiveReliable(int stream, uint32_t sequence, std::span<const uint8_t> payload,
                       bool moreFragments);
  // Delivers the command that `last` completes, with the fragments held before it.
  void completeCommand(int stream, std::span<const uint8_t> last);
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
  ConnectionLimits limits_;
  TransportBudget* budget_ = nullptr;
  // Everything charged: reorder, reassembly and send queue.
  size_t heldBytes_ = 0;
  size_t reorderBytes_ = 0;
  size_t sendQueueBytes_ = 0;
  double window_ = kInitialCongestionWindow;
  double slowStartLimit_ = kMaxCongestionWindow;
  // Sent fragments not known lost or acknowledged, and all sent unacknowledged ones.
  size_t inNetwork_ = 0;
  size_t sentUnacked_ = 0;
  // Last acknowledgement that retired a fragment, or when sending resumed after none
  // was waiting.
  int64_t progressAt_ = 0;
  // Losses of fragments sent before the last cut belong to that round.
  int64_t windowCutAt_ = std::numeric_limits<int64_t>::min();
  int nextPumpStream_ = 0;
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
  // Reused by receive for the opened payload; a fragment that is held is copied out at
  // its exact size, so what is charged is what is allocated.
  Bytes openScratch_;
};

}  // namespace sondaline
