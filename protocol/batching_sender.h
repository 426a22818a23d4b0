#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/datagram_batch.h"
#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"

namespace sondaline {

// Gathers the datagrams of one network pass and hands them to the socket together, so
// that a voice packet's fan-out and the acks, pings and commands produced while a batch
// is handled cost a few system calls instead of one each. Between hold() and flush()
// sendTo copies the datagram into the queue; otherwise it sends at once, so a sender
// used outside a pass (the console) is not delayed.
//
// A full queue (maxDatagrams datagrams or maxBytes bytes) is sent before the next
// datagram is queued: a pass never holds more. Datagrams the socket does not take are
// dropped and counted, never kept for a later pass (see sendInSteps).
//
// Not synchronised: the owner serialises every call (the server lock).
class BatchingSender final : public DatagramSender {
 public:
  // Holds for its lifetime and flushes when it ends.
  class Pass {
   public:
    explicit Pass(BatchingSender& sender) : sender_(sender) { sender_.hold(); }
    ~Pass() { (void)sender_.flush(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    BatchingSender& sender_;
  };

  static constexpr size_t kDefaultMaxDatagrams = 1024;
  static constexpr size_t kDefaultMaxBytes = size_t{256} << 10;

  // `target` must outlive this sender. Both limits are raised to at least 1.
  explicit BatchingSender(BatchDatagramSender& target, size_t maxDatagrams = kDefaultMaxDatagrams,
                          size_t maxBytes = kDefaultMaxBytes);
  // Sends what is still queued.
  ~BatchingSender() override;
  BatchingSender(const BatchingSender&) = delete;
  BatchingSender& operator=(const BatchingSender&) = delete;

  // False without sending when `to` has no address. While holding: true once the
  // datagram is queued; a datagram longer than maxBytes is sent at once, after what is
  // queued. Otherwise: what the target's sendTo returns.
  bool sendTo(const Endpoint& to, std::span<const uint8_t> bytes) override;

  // Starts queueing. Repeating it changes nothing.
  void hold();
  // Sends the queue (no call at all when it is empty) and stops queueing. Returns what
  // became of the datagrams of this pass, the sends of a full queue included.
  BatchSendResult flush();

  [[nodiscard]] bool holding() const { return holding_; }
  [[nodiscard]] size_t queuedCount() const { return queue_.size(); }
  // Since construction: datagrams the target accepted, and those it refused or had no
  // room for.
  [[nodiscard]] uint64_t sentCount() const { return sentCount_; }
  [[nodiscard]] uint64_t droppedCount() const { return droppedCount_; }

 private:
  // Hands the queue to the target and empties it.
  void sendQueue();
  void count(const BatchSendResult& result);

  BatchDatagramSender& target_;
  const size_t maxDatagrams_;
  const size_t maxBytes_;
  // Copies of the queued bytes; the queue's spans point here, so it is never reallocated.
  std::unique_ptr<uint8_t[]> bytes_;
  size_t usedBytes_ = 0;
  std::vector<OutgoingDatagram> queue_;
  bool holding_ = false;
  BatchSendResult pass_;
  uint64_t sentCount_ = 0;
  uint64_t droppedCount_ = 0;
};

}  // namespace sondaline
