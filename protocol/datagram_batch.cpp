#include "protocol/datagram_batch.h"

#include <algorithm>

namespace sondaline {

namespace {

// Signals arrive rarely; a run of interruptions means something else is wrong.
constexpr int kInterruptRetries = 3;

}  // namespace

ReceiveSlots::ReceiveSlots(size_t count, size_t bufferBytes)
    : storage_(count * bufferBytes), slots_(count) {
  for (size_t i = 0; i < count; ++i) {
    slots_[i].buffer = std::span<uint8_t>(storage_).subspan(i * bufferBytes, bufferBytes);
  }
}

BatchSendResult sendInSteps(std::span<const OutgoingDatagram> batch, const SendFront& sendFront) {
  BatchSendResult result;
  size_t next = 0;
  int interrupts = 0;
  while (next < batch.size()) {
    const size_t left = batch.size() - next;
    const SendStep step = sendFront(batch.subspan(next));
    if (step.sent > 0) {
      const size_t sent = std::min(step.sent, left);
      result.sent += sent;
      next += sent;
      interrupts = 0;
      continue;
    }
    if (step.stop == SendStep::Stop::Refused) {
      ++result.refused;
      ++next;
      continue;
    }
    if (step.stop == SendStep::Stop::Interrupted && ++interrupts <= kInterruptRetries) continue;
    // Full buffer, retries used up, or a step that neither sent nor said why.
    result.unsent = left;
    break;
  }
  return result;
}

}  // namespace sondaline
