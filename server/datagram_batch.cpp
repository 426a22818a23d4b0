/*
 * Holds datagrams in fixed-size slots of one flat buffer. add fills the next slot with the bytes,
 * their length and the sender, and datagram reads a slot back until clear resets the count.
 */
#include "server/datagram_batch.h"

#include <algorithm>

namespace sondaline {

DatagramBatch::DatagramBatch(size_t capacity, size_t datagramBytes)
    : datagramBytes_(datagramBytes),
      bytes_(capacity * datagramBytes),
      lengths_(capacity),
      from_(capacity) {}

bool DatagramBatch::add(const Endpoint& from, std::span<const uint8_t> datagram) {
  if (full() || datagram.size() > datagramBytes_) return false;
  std::copy(datagram.begin(), datagram.end(),
            bytes_.begin() + static_cast<std::ptrdiff_t>(count_ * datagramBytes_));
  lengths_[count_] = datagram.size();
  from_[count_] = from;
  ++count_;
  return true;
}

std::span<const uint8_t> DatagramBatch::datagram(size_t index) const {
  // With 1500-byte slots, index 2 starts at byte 3000. The index must be below size().
  return {bytes_.data() + index * datagramBytes_, lengths_[index]};
}

}  // namespace sondaline
