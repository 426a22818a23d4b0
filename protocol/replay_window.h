#pragma once

#include <array>
#include <cstdint>

namespace sondaline {

// Remembers which of the last 256 packet counters of one packet type have arrived, so
// that a captured packet cannot be played back. The window is anchored at the highest
// counter accepted: a counter above it moves the window forward, one up to 255 below it
// is accepted once, and anything older is refused. Constant time, no allocation.
class ReplayWindow {
 public:
  static constexpr uint32_t kSize = 256;

  // True, and recorded, when `counter` has not been accepted before and is not older
  // than the window. Call only for packets that have been authenticated, so that a
  // forged counter cannot move the window.
  [[nodiscard]] bool accept(uint32_t counter);

  // One more than the highest counter accepted (0 before the first): the reference for
  // extending a 16-bit packet id. 2^32 once the last counter has arrived.
  [[nodiscard]] uint64_t next() const { return next_; }

  // Forgets everything and treats `next` - 1 as the highest counter seen.
  void reset(uint64_t next);

 private:
  static constexpr uint32_t kWordBits = 64;
  static constexpr uint32_t kWords = kSize / kWordBits;

  // Bit i of the window is the counter next_ - 1 - i.
  [[nodiscard]] bool seen(uint32_t age) const;
  void mark(uint32_t age);
  void advance(uint64_t steps);

  uint64_t next_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace sondaline
