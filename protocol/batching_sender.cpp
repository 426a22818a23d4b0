/*
 * While held, copies datagrams into one fixed arena and hands the whole queue to the target's
 * sendBatch in a single call. pass_ gathers results from hold until flush, and the lifetime
 * counters keep accumulating across passes.
 */
#include "protocol/batching_sender.h"

#include <algorithm>
#include <cstring>

namespace sondaline {

BatchingSender::BatchingSender(BatchDatagramSender& target, size_t maxDatagrams, size_t maxBytes)
    : target_(target),
      maxDatagrams_(std::max<size_t>(maxDatagrams, 1)),
      maxBytes_(std::max<size_t>(maxBytes, 1)),
      // Left uninitialised: only the pages a busy pass writes are ever touched.
      bytes_(std::make_unique_for_overwrite<uint8_t[]>(maxBytes_)) {
  // Reserved to the cap, so push_back in sendTo never reallocates during a pass.
  queue_.reserve(maxDatagrams_);
}

BatchingSender::~BatchingSender() {
  sendQueue();
}

bool BatchingSender::sendTo(const Endpoint& to, std::span<const uint8_t> bytes) {
  if (!to.valid()) return false;
  if (!holding_) {
    const bool sent = target_.sendTo(to, bytes);
    count({.sent = sent ? 1u : 0u, .refused = sent ? 0u : 1u});
    return sent;
  }
  // An oversized datagram cannot fit the arena, so the queue is sent first to keep datagrams in
  // the order they were handed in.
  if (bytes.size() > maxBytes_) {
    sendQueue();
    const bool sent = target_.sendTo(to, bytes);
    const BatchSendResult one{.sent = sent ? 1u : 0u, .refused = sent ? 0u : 1u};
    pass_ += one;
    count(one);
    return sent;
  }
  // With maxBytes 100 and 70 used, a 40-byte datagram sends the queue first and is then copied at
  // offset 0; subtracting this way cannot underflow because usedBytes_ never exceeds maxBytes_.
  if (queue_.size() == maxDatagrams_ || bytes.size() > maxBytes_ - usedBytes_) sendQueue();
  uint8_t* copy = bytes_.get() + usedBytes_;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  usedBytes_ += bytes.size();
  queue_.push_back({to, std::span<const uint8_t>(copy, bytes.size())});
  return true;
}

void BatchingSender::hold() {
  if (holding_) return;
  holding_ = true;
  pass_ = {};
}

BatchSendResult BatchingSender::flush() {
  sendQueue();
  holding_ = false;
  const BatchSendResult pass = pass_;
  pass_ = {};
  return pass;
}

void BatchingSender::sendQueue() {
  if (queue_.empty()) return;
  const BatchSendResult result = target_.sendBatch(queue_);
  queue_.clear();
  // Resetting the offset together with clearing the queue lets the next datagram reuse the arena
  // from its start.
  usedBytes_ = 0;
  pass_ += result;
  count(result);
}

void BatchingSender::count(const BatchSendResult& result) {
  sentCount_ += result.sent;
  // Refused and unsent datagrams both count as dropped, since neither is kept for a later attempt.
  droppedCount_ += result.refused + result.unsent;
}

}  // namespace sondaline
