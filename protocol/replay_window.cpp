#include "protocol/replay_window.h"

namespace sondaline {

bool ReplayWindow::accept(uint32_t counter) {
  if (counter >= next_) {
    advance(uint64_t{counter} + 1 - next_);
    mark(0);
    return true;
  }
  const uint64_t age = next_ - 1 - counter;
  if (age >= kSize || seen(static_cast<uint32_t>(age))) return false;
  mark(static_cast<uint32_t>(age));
  return true;
}

void ReplayWindow::reset(uint64_t next) {
  next_ = next;
  bits_.fill(0);
}

bool ReplayWindow::seen(uint32_t age) const {
  return (bits_[age / kWordBits] >> (age % kWordBits) & 1) != 0;
}

void ReplayWindow::mark(uint32_t age) {
  bits_[age / kWordBits] |= uint64_t{1} << (age % kWordBits);
}

// Ages every remembered counter by `steps`; those that fall out of the window are lost.
void ReplayWindow::advance(uint64_t steps) {
  next_ += steps;
  if (steps >= kSize) {
    bits_.fill(0);
    return;
  }
  const auto wordShift = static_cast<uint32_t>(steps / kWordBits);
  const auto bitShift = static_cast<uint32_t>(steps % kWordBits);
  for (uint32_t i = kWords; i-- > 0;) {
    uint64_t word = 0;
    if (i >= wordShift) {
      const uint32_t from = i - wordShift;
      word = bits_[from] << bitShift;
      // A shift by 64 is undefined, and with bitShift 0 nothing carries over anyway.
      if (bitShift != 0 && from > 0) word |= bits_[from - 1] >> (kWordBits - bitShift);
    }
    bits_[i] = word;
  }
}

}  // namespace sondaline
