#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"

namespace sondaline {

// One datagram to send. The bytes belong to the caller and must stay alive until the
// send call returns.
struct OutgoingDatagram {
  Endpoint to;
  std::span<const uint8_t> bytes;
};

// One receive slot: a buffer the caller owns, and what a batch receive wrote there.
struct ReceivedDatagram {
  std::span<uint8_t> buffer;
  // Bytes of the datagram; 0 when it was discarded (longer than the buffer).
  size_t length = 0;
  // The sender; no address when the datagram was discarded.
  Endpoint from;

  [[nodiscard]] std::span<const uint8_t> bytes() const { return buffer.first(length); }
};

// Storage for batch receives: `count` slots with a buffer of `bufferBytes` each,
// allocated once. Movable (the buffers stay where they are), not copyable.
class ReceiveSlots {
 public:
  ReceiveSlots(size_t count, size_t bufferBytes);
  ReceiveSlots(ReceiveSlots&&) noexcept = default;
  ReceiveSlots& operator=(ReceiveSlots&&) noexcept = default;
  ReceiveSlots(const ReceiveSlots&) = delete;
  ReceiveSlots& operator=(const ReceiveSlots&) = delete;

  [[nodiscard]] std::span<ReceivedDatagram> slots() { return slots_; }

 private:
  std::vector<uint8_t> storage_;
  std::vector<ReceivedDatagram> slots_;
};

// What became of a batch. The three counts add up to the batch size.
struct BatchSendResult {
  // Accepted by the system (which may still lose them, as UDP does).
  size_t sent = 0;
  // Refused one by one (too long, no route, no address) and skipped.
  size_t refused = 0;
  // The last ones of the batch, not sent because the socket's buffer was full.
  size_t unsent = 0;

  BatchSendResult& operator+=(const BatchSendResult& other) {
    sent += other.sent;
    refused += other.refused;
    unsent += other.unsent;
    return *this;
  }
};

// What one platform send call did with the front of what it was offered.
struct SendStep {
  enum class Stop { None, WouldBlock, Refused, Interrupted };
  // Sent from the front, in order. When 0, `stop` says why.
  size_t sent = 0;
  Stop stop = Stop::None;
};

using SendFront = std::function<SendStep(std::span<const OutgoingDatagram>)>;

// Sends `batch` by calling `sendFront` with what is left until nothing is. After a
// partial send it carries on at the first datagram not sent, which then either goes
// out or shows its own refusal; a refused datagram is counted and skipped. A full
// socket buffer ends the batch: the rest is counted as unsent and not retried, since
// waiting for room would stall the caller and UDP may lose them anyway (the reliable
// streams resend theirs). An interrupted call is retried a few times, then also ends
// the batch.
[[nodiscard]] BatchSendResult sendInSteps(std::span<const OutgoingDatagram> batch,
                                          const SendFront& sendFront);

// A sender that can also hand over many datagrams with few system calls.
class BatchDatagramSender : public DatagramSender {
 public:
  // Sends in order and never blocks; see sendInSteps for partial sends.
  [[nodiscard]] virtual BatchSendResult sendBatch(std::span<const OutgoingDatagram> batch) = 0;
};

}  // namespace sondaline
