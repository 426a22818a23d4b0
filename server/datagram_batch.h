#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/endpoint.h"

namespace sondaline {

// Datagrams read in one pass of the network loop, kept so that those of known sessions
// can be served before handshakes. Holds copies in one buffer allocated at construction.
class DatagramBatch {
 public:
  DatagramBatch(size_t capacity, size_t datagramBytes);

  // Copies the datagram in; false (nothing kept) when the batch is full or the datagram
  // is longer than datagramBytes.
  [[nodiscard]] bool add(const Endpoint& from, std::span<const uint8_t> datagram);
  void clear() { count_ = 0; }

  [[nodiscard]] size_t size() const { return count_; }
  [[nodiscard]] bool full() const { return count_ == from_.size(); }
  [[nodiscard]] const Endpoint& from(size_t index) const { return from_[index]; }
  [[nodiscard]] std::span<const uint8_t> datagram(size_t index) const;

 private:
  size_t datagramBytes_;
  size_t count_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> lengths_;
  std::vector<Endpoint> from_;
};

}  // namespace sondaline
