#include "protocol/connection.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.h"

namespace sondaline {
namespace {

constexpr uint64_t kMaxCounter = UINT32_MAX;
constexpr double kMinRetransmitMs = 120.0;
constexpr double kMaxBaseRetransmitMs = 1500.0;
constexpr double kMaxRetransmitMs = 5000.0;
constexpr double kBackoffFactor = 1.6;
constexpr uint32_t kMaxBackoffSteps = 5;

constexpr char kCounterExhausted[] = "packet counter exhausted";
constexpr char kOversizedCommand[] = "oversized command";

PacketType commandType(int stream) {
  return stream == 0 ? PacketType::Command : PacketType::CommandAlt;
}
PacketType ackType(int stream) {
  return stream == 0 ? PacketType::Ack : PacketType::AckAlt;
}

uint16_t low16(uint32_t value) {
  return static_cast<uint16_t>(value);
}
uint32_t generationOf(uint32_t value) {
  return value >> 16;
}

}  // namespace

Connection::Connection(DatagramSender& sender, const Endpoint& peer, bool serverRole, Clock clock)
    : sender_(sender),
      peer_(peer),
      ownDirection_(serverRole ? kServerDirection : kClientDirection),
      peerDirection_(serverRole ? kClientDirection : kServerDirection),
      clock_(clock ? std::move(clock) : Clock(monotonicMillis)) {
  lastReceivedAt_ = clock_();
}

void Connection::setKeys(const SessionKeys& keys) {
  keys_ = keys;
}
void Connection::setClientId(uint16_t clientId) {
  clientId_ = clientId;
}
void Connection::setOnCommand(CommandHandler handler) {
  onCommand_ = std::move(handler);
}
void Connection::setOnPacket(PacketHandler handler) {
  onPacket_ = std::move(handler);
}
void Connection::setOnClosed(ClosedHandler handler) {
  onClosed_ = std::move(handler);
}
void Connection::setTimeoutMs(uint32_t timeoutMs) {
  timeoutMs_ = timeoutMs;
}

size_t Connection::inFlightCount(int stream) const {
  return stream == 0 || stream == 1 ? streams_[stream].inFlight.size() : 0;
}

size_t Connection::reorderedCount(int stream) const {
  return stream == 0 || stream == 1 ? streams_[stream].reorderBuffer.size() : 0;
}

void Connection::setCountersForTest(uint32_t next) {
  sendCounters_.fill(next);
  for (ReplayWindow& window : receiveWindows_) window.reset(next);
  for (ReliableStream& stream : streams_) {
    stream.nextSendSequence = next;
    stream.nextExpectedSequence = next;
  }
}

const SessionKeys* Connection::sealKeys() const {
  return keys_.complete() ? &keys_ : nullptr;
}

void Connection::transmit(std::span<const uint8_t> datagram) {
  bytesSent_ += datagram.size();
  // A refused send is not retried here; reliable packets get their normal resend.
  (void)sender_.sendTo(peer_, datagram);
}

void Connection::drop(const char* what) const {
  if (Log::enabled(LogLevel::Trace)) {
    Log::writef(LogLevel::Trace, "peer", "dropped %s packet from %s", what, peer_.toText().c_str());
  }
}

bool Connection::takeCounter(PacketType type, uint32_t& counter) {
  uint64_t& next = sendCounters_[static_cast<size_t>(type)];
  // A wrapped counter would repeat a nonce under the same key.
  if (next > kMaxCounter) {
    close(kCounterExhausted);
    return false;
  }
  counter = static_cast<uint32_t>(next++);
  return true;
}

void Connection::sendControl(PacketType type, std::span<const uint8_t> payload,
                             const SessionKeys* keys) {
  uint32_t counter = 0;
  if (!takeCounter(type, counter)) return;
  // Sealed into the kept buffer: voice relays would otherwise allocate per datagram.
  // Nothing here runs a callback, so the buffer is not reused before transmit returns.
  if (sealPacket(type, 0, low16(counter), clientId_, generationOf(counter), ownDirection_, keys,
                 payload, sealScratch_)) {
    transmit(sealScratch_);
  }
}

void Connection::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  // A copy, so the handler may replace itself.
  if (const ClosedHandler handler = onClosed_) handler(closeReason_);
}

// ---- receiving ----

void Connection::receive(std::span<const uint8_t> datagram) {
  if (closed_) return;
  const int64_t now = clock_();
  const auto header = peekHeader(datagram);
  if (!header) return;
  const bool keyed = keys_.complete();
  // Once keys are set only authenticated packets count: the plaintext check value is
  // keyed with a public constant and proves nothing about who sent it.
  if (datagram.size() > kMaxDatagramSize || (keyed && (header->flags & FLAG_PLAINTEXT) != 0)) {
    drop("undecodable");
    return;
  }

  const PacketType type = header->type;
  const auto typeIndex = static_cast<size_t>(type);
  uint32_t value = 0;
  if (type != PacketType::Handshake) {
    const uint64_t reference = type == PacketType::Command      ? streams_[0].nextExpectedSequence
                               : type == PacketType::CommandAlt ? streams_[1].nextExpectedSequence
                                                                : receiveWindows_[typeIndex].next();
    const auto extended = extendCounter(reference, header->packetId);
    if (!extended) {
      drop("undecodable");
      return;
    }
    value = *extended;
  }

  PacketHeader opened;
  // Opened into the kept buffer: voice relays would otherwise allocate per datagram.
  // Nothing reached from here calls receive again, so it is not reused too early.
  Bytes& payload = openScratch_;
  if (!openPacket(datagram, generationOf(value), peerDirection_, keyed ? &keys_ : nullptr, opened,
                  payload)) {
    drop("undecodable");
    return;
  }
  switch (type) {
    case PacketType::Voice:
    case PacketType::VoiceAlt:
    case PacketType::Ping:
    case PacketType::Pong:
    case PacketType::Ack:
    case PacketType::AckAlt:
      // Checked only now that the packet is authentic, so forgeries cannot move the
      // window. A replay does not count as hearing from the peer either.
      if (!receiveWindows_[typeIndex].accept(value)) {
        drop("replayed");
        return;
      }
      break;
    default:
      break;
  }
  bytesReceived_ += datagram.size();
  lastReceivedAt_ = now;

  const bool moreFragments = (opened.flags & FLAG_MORE_FRAGMENTS) != 0;
  switch (type) {
    case PacketType::Voice:
    case PacketType::VoiceAlt:
      if (const PacketHandler handler = onPacket_) handler(type, payload);
      break;
    case PacketType::Command:
      receiveReliable(0, value, std::move(payload), moreFragments);
      break;
    case PacketType::CommandAlt:
      receiveReliable(1, value, std::move(payload), moreFragments);
      break;
    case PacketType::Ping:
      // Sealed with the keys as they are: without keys there is no pong.
      sendControl(PacketType::Pong, payload, &keys_);
      break;
    case PacketType::Pong:
      receivePong(payload, now);
      break;
    case PacketType::Ack:
      receiveAck(0, payload, now);
      break;
    case PacketType::AckAlt:
      receiveAck(1, payload, now);
      break;
    case PacketType::Handshake:
      // Handshakes are handled only for peers without a connection.
      break;
  }
}

void Connection::receiveReliable(int stream, uint32_t sequence, Bytes&& payload,
                                 bool moreFragments) {
  ReliableStream& s = streams_[stream];
  uint8_t ack[4];
  putBigEndian(ack, sequence, sizeof ack);
  const auto sendAck = [&] { sendControl(ackType(stream), ack, sealKeys()); };

  if (sequence < s.nextExpectedSequence) {
    // A duplicate: ack again, the first ack may have been lost.
    sendAck();
    return;
  }
  if (sequence > s.nextExpectedSequence) {
    if (!s.reorderBuffer.contains(sequence)) {
      // Ack only what we kept, so the sender resends what did not fit. Keeping only the
      // 1,024 sequences after the expected one, rather than any 1,024, leaves room for
      // the packets that fill the gap: a buffer full of far packets would refuse them
      // and let the stream crawl one retransmission at a time.
      if (sequence - s.nextExpectedSequence > kReorderBufferLimit ||
          s.reorderBuffer.size() >= kReorderBufferLimit) {
        return;
      }
      s.reorderBuffer.emplace(sequence, BufferedFragment{std::move(payload), moreFragments});
    }
    sendAck();
    return;
  }

  sendAck();
  if (closed_) return;
  ++s.nextExpectedSequence;
  reassemble(stream, payload, moreFragments);
  while (!closed_ && !s.reorderBuffer.empty() &&
         s.reorderBuffer.begin()->first == s.nextExpectedSequence) {
    auto node = s.reorderBuffer.extract(s.reorderBuffer.begin());
    ++s.nextExpectedSequence;
    reassemble(stream, node.mapped().payload, node.mapped().moreFragments);
  }
}

void Connection::reassemble(int stream, std::span<const uint8_t> fragment, bool moreFragments) {
  std::string& buffer = streams_[stream].reassembly;
  if (buffer.size() + fragment.size() > kMaxCommandBytes) {
    close(kOversizedCommand);
    return;
  }
  buffer.append(reinterpret_cast<const char*>(fragment.data()), fragment.size());
  if (moreFragments) return;
  const std::string text = std::exchange(buffer, std::string());
  if (text.empty()) return;
  if (const CommandHandler handler = onCommand_) handler(Command::fromText(text));
}

void Connection::receiveAck(int stream, std::span<const uint8_t> payload, int64_t now) {
  if (payload.size() < 4) return;
  auto& inFlight = streams_[stream].inFlight;
  const auto found = inFlight.find(static_cast<uint32_t>(readBigEndian(payload, 0, 4)));
  if (found == inFlight.end()) return;
  // A retransmitted packet's ack could answer any of its copies, so it gives no sample.
  if (found->second.sendCount == 1) addRttSample(now - found->second.firstSentAt);
  inFlight.erase(found);
}

void Connection::receivePong(std::span<const uint8_t> payload, int64_t now) {
  if (payload.size() < 8) return;
  const auto sentAt = static_cast<int64_t>(readBigEndian(payload, 0, 8));
  // Our own clock never runs negative; such a value, or one from the future, is garbage.
  if (sentAt < 0 || sentAt > now) return;
  addRttSample(now - sentAt);
}

void Connection::addRttSample(int64_t sampleMs) {
  const auto sample = static_cast<double>(std::max<int64_t>(sampleMs, 0));
  if (!hasRttSample_) {
    hasRttSample_ = true;
    smoothedRtt_ = sample;
    rttVariance_ = sample / 2.0;
    return;
  }
  rttVariance_ = 0.75 * rttVariance_ + 0.25 * std::fabs(smoothedRtt_ - sample);
  smoothedRtt_ = 0.875 * smoothedRtt_ + 0.125 * sample;
}

// ---- sending ----

int64_t Connection::retransmitTimeout(uint32_t sendCount) const {
  double timeout =
      std::clamp(smoothedRtt_ + 4.0 * rttVariance_, kMinRetransmitMs, kMaxBaseRetransmitMs);
  for (uint32_t i = 0; i < std::min(sendCount, kMaxBackoffSteps); ++i) timeout *= kBackoffFactor;
  return static_cast<int64_t>(std::min(timeout, kMaxRetransmitMs));
}

void Connection::sendCommand(const Command& command, int stream) {
  if (closed_ || (stream != 0 && stream != 1)) return;
  sendText(command.toText(), stream, clock_());
}

void Connection::sendText(std::string_view text, int stream, int64_t now) {
  ReliableStream& s = streams_[stream];
  // Checked once per command, so one long command may take the stream past the window.
  if (s.inFlight.size() >= kSendWindow) {
    close("send window overflow");
    return;
  }
  // The peer would close on it after the whole transfer; refuse it before sending.
  if (text.size() > kMaxCommandBytes) {
    close(kOversizedCommand);
    return;
  }
  const size_t fragments =
      text.empty() ? 1 : (text.size() + kMaxPacketPayload - 1) / kMaxPacketPayload;
  if (s.nextSendSequence + fragments - 1 > kMaxCounter) {
    close(kCounterExhausted);
    return;
  }

  const PacketType type = commandType(stream);
  const SessionKeys* keys = sealKeys();
  for (size_t i = 0; i < fragments; ++i) {
    const std::string_view fragment = text.substr(i * kMaxPacketPayload, kMaxPacketPayload);
    const auto sequence = static_cast<uint32_t>(s.nextSendSequence++);
    const uint8_t flags = i + 1 < fragments ? FLAG_MORE_FRAGMENTS : 0;
    Bytes datagram;
    if (!sealPacket(type, flags, low16(sequence), clientId_, generationOf(sequence), ownDirection_,
                    keys, asBytes(fragment), datagram)) {
      close("packet encode failed");
      return;
    }
    const InFlightPacket& packet =
        s.inFlight
            .insert_or_assign(
                sequence, InFlightPacket{std::move(datagram), now, now + retransmitTimeout(0), 1})
            .first->second;
    transmit(packet.datagram);
    ++packetsSent_;
  }
}

void Connection::sendUnreliable(PacketType type, std::span<const uint8_t> payload) {
  if (closed_ || !keys_.complete()) return;
  if (type != PacketType::Voice && type != PacketType::VoiceAlt) return;
  // The counter advances even when the payload is too long to seal.
  sendControl(type, payload, &keys_);
}

void Connection::service() {
  if (closed_) return;
  const int64_t now = clock_();
  if (now - lastReceivedAt_ > int64_t{timeoutMs_}) {
    close("connection timed out");
    return;
  }
  for (ReliableStream& s : streams_) {
    for (auto& [sequence, packet] : s.inFlight) {
      if (now < packet.nextResendAt) continue;
      if (now - packet.firstSentAt > int64_t{timeoutMs_}) {
        close("packet delivery failed");
        return;
      }
      // The stored datagram, unchanged: same packet id, same nonce.
      transmit(packet.datagram);
      ++packet.sendCount;
      ++packetsResent_;
      packet.nextResendAt = now + retransmitTimeout(packet.sendCount);
    }
  }
  if (keys_.complete() && now - lastPingAt_ > kPingIntervalMs) {
    uint8_t stamp[8];
    putBigEndian(stamp, static_cast<uint64_t>(now), sizeof stamp);
    lastPingAt_ = now;
    sendControl(PacketType::Ping, stamp, &keys_);
  }
}

}  // namespace sondaline
