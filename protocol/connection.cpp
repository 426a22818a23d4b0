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
// Backoff stops here (or at the base, when that is longer) so that a fragment is tried
// about a dozen times within the no-progress limit: heavy loss on a live link must not
// look like a peer that never acknowledges. The congestion window keeps that cheap.
constexpr double kMaxRetransmitMs = kNoProgressTimeoutMs / 12.0;
constexpr double kBackoffFactor = 1.6;
constexpr uint32_t kMaxBackoffSteps = 5;

constexpr char kCounterExhausted[] = "packet counter exhausted";
constexpr char kOversizedCommand[] = "oversized command";
constexpr char kSendWindowOverflow[] = "send window overflow";
constexpr char kBudgetExhausted[] = "transport budget exhausted";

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

Connection::~Connection() {
  if (budget_ != nullptr) budget_->release(chargedFor(heldBytes_));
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
void Connection::setLimits(const ConnectionLimits& limits) {
  const size_t chargedBefore = chargedFor(heldBytes_);
  limits_ = limits;
  if (budget_ == nullptr) return;
  const size_t chargedAfter = chargedFor(heldBytes_);
  if (chargedAfter <= chargedBefore) {
    budget_->release(chargedBefore - chargedAfter);
  } else if (!budget_->tryReserve(chargedAfter - chargedBefore)) {
    budget_->release(chargedBefore);
    budget_ = nullptr;
    close(kBudgetExhausted);
  }
}

void Connection::setBudget(TransportBudget* budget) {
  if (budget == budget_) return;
  if (budget_ != nullptr) budget_->release(chargedFor(heldBytes_));
  budget_ = budget;
  if (budget_ != nullptr && !budget_->tryReserve(chargedFor(heldBytes_))) {
    // Nothing is charged to it yet, so closing must not give anything back to it.
    budget_ = nullptr;
    close(kBudgetExhausted);
  }
}

size_t Connection::chargedFor(size_t held) const {
  return held > limits_.unchargedBytes ? held - limits_.unchargedBytes : 0;
}

bool Connection::reserve(size_t bytes) {
  const size_t extra = chargedFor(heldBytes_ + bytes) - chargedFor(heldBytes_);
  if (extra > 0 && budget_ != nullptr && !budget_->tryReserve(extra)) return false;
  heldBytes_ += bytes;
  return true;
}

void Connection::release(size_t bytes) {
  const size_t freed = chargedFor(heldBytes_) - chargedFor(heldBytes_ - bytes);
  heldBytes_ -= bytes;
  if (budget_ != nullptr) budget_->release(freed);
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
    stream.nextUnsent = next;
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
  // Nothing is sent or delivered any more, so every buffer goes now rather than when
  // the owner gets round to destroying the connection. Callers return as soon as they
  // see the connection closed, so no iterator into these survives.
  for (ReliableStream& s : streams_) {
    s.inFlight.clear();
    s.lost.clear();
    s.reorderBuffer.clear();
    s.reassembly = {};
    s.reassemblyBytes = 0;
  }
  release(heldBytes_);
  reorderBytes_ = 0;
  sendQueueBytes_ = 0;
  inNetwork_ = 0;
  sentUnacked_ = 0;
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
      receiveReliable(0, value, payload, moreFragments);
      break;
    case PacketType::CommandAlt:
      receiveReliable(1, value, payload, moreFragments);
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

void Connection::receiveReliable(int stream, uint32_t sequence, std::span<const uint8_t> payload,
                                 bool moreFragments) {
  ReliableStream& s = streams_[stream];
  uint8_t ack[4];
  putBigEndian(ack, sequence, sizeof ack);
  const auto sendAck = [&] { sendControl(ackType(stream), ack, sealKeys()); };
  const size_t cost = payload.size() + kFragmentOverheadBytes;

  // A duplicate means the sender missed the ack, so it gets two: on a lossy path one ack
  // per attempt could leave a live peer without progress for seconds.
  const auto ackDuplicate = [&] {
    sendAck();
    if (!closed_) sendAck();
  };
  if (sequence < s.nextExpectedSequence) {
    ackDuplicate();
    return;
  }
  if (sequence > s.nextExpectedSequence) {
    if (s.reorderBuffer.contains(sequence)) {
      ackDuplicate();
      return;
    }
    // Ack only what we kept, so the sender resends what did not fit. Keeping only the
    // 1,024 sequences after the expected one, rather than any 1,024, leaves room for the
    // packets that fill the gap: a buffer full of far packets would refuse them and let
    // the stream crawl one retransmission at a time.
    if (sequence - s.nextExpectedSequence > kReorderBufferLimit ||
        s.reorderBuffer.size() >= kReorderBufferLimit) {
      return;
    }
    // Over the byte limit or the shared budget it goes the same way: the peer resends
    // it, and by then the gap before it may be filled.
    if (reorderBytes_ + cost > limits_.reorderBytes || !reserve(cost)) {
      drop("unbuffered");
      return;
    }
    reorderBytes_ += cost;
    s.reorderBuffer.emplace(sequence,
                            BufferedFragment{Bytes(payload.begin(), payload.end()), moreFragments});
    sendAck();
    return;
  }

  if (s.reassemblyBytes + payload.size() > limits_.commandBytes) {
    close(kOversizedCommand);
    return;
  }
  // A fragment that more will follow is held until the last one. Without room for it in
  // the budget it is refused unacknowledged, like a reordered one.
  if (moreFragments && !reserve(cost)) {
    drop("unbuffered");
    return;
  }
  sendAck();
  if (closed_) return;
  ++s.nextExpectedSequence;
  if (moreFragments) {
    s.reassembly.emplace_back(payload.begin(), payload.end());
    s.reassemblyBytes += payload.size();
  } else {
    completeCommand(stream, payload);
  }
  while (!closed_ && !s.reorderBuffer.empty() &&
         s.reorderBuffer.begin()->first == s.nextExpectedSequence) {
    auto node = s.reorderBuffer.extract(s.reorderBuffer.begin());
    ++s.nextExpectedSequence;
    BufferedFragment& fragment = node.mapped();
    const size_t heldCost = fragment.payload.size() + kFragmentOverheadBytes;
    reorderBytes_ -= heldCost;
    if (s.reassemblyBytes + fragment.payload.size() > limits_.commandBytes) {
      close(kOversizedCommand);
      return;
    }
    if (fragment.moreFragments) {
      // Its charge moves along with it.
      s.reassemblyBytes += fragment.payload.size();
      s.reassembly.push_back(std::move(fragment.payload));
    } else {
      release(heldCost);
      completeCommand(stream, fragment.payload);
    }
  }
}

void Connection::completeCommand(int stream, std::span<const uint8_t> last) {
  ReliableStream& s = streams_[stream];
  std::string joined;
  std::string_view text(reinterpret_cast<const char*>(last.data()), last.size());
  if (!s.reassembly.empty()) {
    joined.reserve(s.reassemblyBytes + last.size());
    for (const Bytes& piece : s.reassembly) {
      joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    joined.append(text);
    text = joined;
    release(s.reassemblyBytes + s.reassembly.size() * kFragmentOverheadBytes);
    s.reassembly = {};
    s.reassemblyBytes = 0;
  }
  if (text.empty()) return;
  Command command;
  if (!command.parse(text) && Log::enabled(LogLevel::Trace)) {
    // Delivered as the empty command, which the receiver answers as malformed.
    Log::writef(LogLevel::Trace, "peer", "command over the argument caps from %s",
                peer_.toText().c_str());
  }
  if (const CommandHandler handler = onCommand_) handler(command);
}

void Connection::receiveAck(int stream, std::span<const uint8_t> payload, int64_t now) {
  if (payload.size() < 4) return;
  ReliableStream& s = streams_[stream];
  const auto sequence = static_cast<uint32_t>(readBigEndian(payload, 0, 4));
  // Only what was sent can have arrived.
  if (sequence >= s.nextUnsent) return;
  const auto found = s.inFlight.find(sequence);
  if (found == s.inFlight.end()) return;
  const InFlightPacket& packet = found->second;
  // A retransmitted packet's ack could answer any of its copies, so it gives no sample.
  if (packet.sendCount == 1) addRttSample(now - packet.firstSentAt);
  if (packet.inNetwork) {
    --inNetwork_;
  } else {
    s.lost.erase(sequence);
  }
  --sentUnacked_;
  progressAt_ = now;
  growWindow();
  const size_t cost = packet.datagram.size() + kFragmentOverheadBytes;
  sendQueueBytes_ -= cost;
  release(cost);
  s.inFlight.erase(found);
  pump(now);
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

int64_t Connection::retransmitTimeout(uint32_t timeouts) const {
  double timeout =
      std::clamp(smoothedRtt_ + 4.0 * rttVariance_, kMinRetransmitMs, kMaxBaseRetransmitMs);
  const double limit = std::max(timeout, kMaxRetransmitMs);
  for (uint32_t i = 0; i < std::min(timeouts, kMaxBackoffSteps); ++i) timeout *= kBackoffFactor;
  return static_cast<int64_t>(std::min(timeout, limit));
}

void Connection::sendCommand(const Command& command, int stream) {
  if (closed_ || (stream != 0 && stream != 1)) return;
  sendText(command.toText(), stream, clock_());
}

void Connection::sendCommandText(std::string_view text, int stream) {
  if (closed_ || (stream != 0 && stream != 1)) return;
  sendText(text, stream, clock_());
}

void Connection::sendText(std::string_view text, int stream, int64_t now) {
  ReliableStream& s = streams_[stream];
  // Checked once per command, so one long command may take the stream past the window.
  if (s.inFlight.size() >= kSendWindow) {
    close(kSendWindowOverflow);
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

  // Sealed first and queued only if all of it fits, so a command is never half queued.
  const PacketType type = commandType(stream);
  const SessionKeys* keys = sealKeys();
  std::vector<Bytes> sealed(fragments);
  size_t cost = 0;
  for (size_t i = 0; i < fragments; ++i) {
    const std::string_view fragment = text.substr(i * kMaxPacketPayload, kMaxPacketPayload);
    const auto sequence = static_cast<uint32_t>(s.nextSendSequence + i);
    const uint8_t flags = i + 1 < fragments ? FLAG_MORE_FRAGMENTS : 0;
    if (!sealPacket(type, flags, low16(sequence), clientId_, generationOf(sequence), ownDirection_,
                    keys, asBytes(fragment), sealed[i])) {
      close("packet encode failed");
      return;
    }
    cost += sealed[i].size() + kFragmentOverheadBytes;
  }
  if (sendQueueBytes_ + cost > limits_.sendQueueBytes) {
    close(kSendWindowOverflow);
    return;
  }
  if (!reserve(cost)) {
    close(kBudgetExhausted);
    return;
  }
  sendQueueBytes_ += cost;
  for (Bytes& datagram : sealed) {
    const auto sequence = static_cast<uint32_t>(s.nextSendSequence++);
    s.inFlight.insert_or_assign(sequence, InFlightPacket{.datagram = std::move(datagram)});
  }
  pump(now);
}

void Connection::transmitFragment(InFlightPacket& packet, int64_t now) {
  if (packet.sendCount == 0) {
    packet.firstSentAt = now;
    ++packetsSent_;
    // The no-progress clock starts when something starts waiting for an ack.
    if (sentUnacked_++ == 0) progressAt_ = now;
  } else {
    ++packetsResent_;
  }
  ++packet.sendCount;
  packet.lastSentAt = now;
  packet.nextResendAt = now + retransmitTimeout(packet.sendCount - 1);
  packet.inNetwork = true;
  ++inNetwork_;
  // The stored datagram, unchanged on a resend: same packet id, same nonce.
  transmit(packet.datagram);
}

void Connection::pump(int64_t now) {
  while (!closed_ && inNetwork_ < static_cast<size_t>(window_)) {
    InFlightPacket* next = nullptr;
    // Lost fragments first, lowest sequence first: the peer cannot deliver past a gap.
    for (ReliableStream& s : streams_) {
      if (s.lost.empty()) continue;
      next = &s.inFlight.at(*s.lost.begin());
      s.lost.erase(s.lost.begin());
      break;
    }
    // Then new fragments, the streams taking turns.
    for (int turn = 0; turn < 2 && next == nullptr; ++turn) {
      const int stream = (nextPumpStream_ + turn) % 2;
      ReliableStream& s = streams_[stream];
      if (s.nextUnsent == s.nextSendSequence) continue;
      next = &s.inFlight.at(static_cast<uint32_t>(s.nextUnsent++));
      nextPumpStream_ = 1 - stream;
    }
    if (next == nullptr) return;
    transmitFragment(*next, now);
  }
}

void Connection::growWindow() {
  window_ += window_ < slowStartLimit_ ? 1.0 : 1.0 / window_;
  window_ = std::min(window_, static_cast<double>(kMaxCongestionWindow));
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
  if (sentUnacked_ > 0 && now - progressAt_ > kNoProgressTimeoutMs) {
    close("no acknowledgement progress");
    return;
  }
  bool newLoss = false;
  for (ReliableStream& s : streams_) {
    // Only the sent part: at most about a window's worth, however long the queue.
    for (auto it = s.inFlight.begin(); it != s.inFlight.end() && it->first < s.nextUnsent; ++it) {
      InFlightPacket& packet = it->second;
      if (!packet.inNetwork || now < packet.nextResendAt) continue;
      if (now - packet.firstSentAt > int64_t{timeoutMs_}) {
        close("packet delivery failed");
        return;
      }
      packet.inNetwork = false;
      --inNetwork_;
      s.lost.insert(it->first);
      newLoss = newLoss || packet.lastSentAt >= windowCutAt_;
    }
  }
  if (newLoss) {
    // Random loss on a live link costs half the window; a peer that acknowledged
    // nothing since the last cut gets only a probe's worth.
    const bool acked = progressAt_ >= windowCutAt_;
    window_ = acked ? std::max(window_ / 2.0, static_cast<double>(kLossFloorCongestionWindow))
                    : static_cast<double>(kMinCongestionWindow);
    slowStartLimit_ = std::max(window_, static_cast<double>(kLossFloorCongestionWindow));
    windowCutAt_ = now;
  }
  pump(now);
  if (keys_.complete() && now - lastPingAt_ > kPingIntervalMs) {
    uint8_t stamp[8];
    putBigEndian(stamp, static_cast<uint64_t>(now), sizeof stamp);
    lastPingAt_ = now;
    sendControl(PacketType::Ping, stamp, &keys_);
  }
}

}  // namespace sondaline
